/*
 * Each handler turns its request into plain lists of names or values, passes them to a DBus made
 * for that one call and replies with what comes back. A result of 1 from that call becomes a 404
 * with a short text. Request input is checked before the DBus is made, so a refused request
 * reaches no variable.
 */
#include "VariableRoutes.h"

#include "DBus.h"
#include "Replies.h"
#include "RequestBody.h"
#include "StringProcessing.h"
#include "WebJson.h"

#include "platform/Utf8.h"

#include <cpprest/uri.h>

using web::http::status_codes;
using web::json::value;

void GET_AllVariableName::Run(web::http::http_request& request)
{
    DBus dbus;
    std::vector<std::string> names;
    if (dbus.CXX_Get_Names(names) == 1) {
        replyText(request, status_codes::NotFound, "not dbus.");
        return;
    }
    value body = value::object();
    // A name that is not UTF-8 is listed with U+FFFD in it, so the listed spelling differs from
    // the stored name.
    body["AllVariableName"] = WebJson().ZQ_API_Get_Names(names);
    request.reply(status_codes::OK, body);
}

std::vector<std::string> GET_VariableInformation::ParseVariable(const std::string& query) const
{
    const StringProcessing text;
    std::vector<std::string> names = text.Split(query, ",");
    // Trimming comes before the quotes go, so spaces inside quotes stay part of the name: `" a"`
    // becomes ` a`.
    for (std::string& name : names)
        name = text.Replace(text.Trim(name), "\"", "");
    return names;
}

std::string GET_VariableInformation::TransformStatus(int status)
{
    switch (status) {
    case 0:
        return "UNCERTAIN";
    case 1:
        return "GOOD";
    case 2:
        return "BAD";
    default:
        return {};
    }
}

void GET_VariableInformation::Run(web::http::http_request& request)
{
    // Decoding comes before splitting, so a comma sent as %2C separates names like a plain one.
    std::vector<std::string> names = ParseVariable(web::uri::decode(request.request_uri().query()));
    // A query that is empty or only commas ends here; "a,,b" passes on with an empty name in the
    // middle.
    if (names.empty()) {
        replyText(request, status_codes::NotFound, "not variable name");
        return;
    }
    // Each name becomes a key of the JSON reply, which must stay UTF-8.
    for (const std::string& name : names) {
        if (!platform::isValidUtf8(name)) {
            replyText(request, status_codes::BadRequest, "variable name not UTF-8");
            return;
        }
    }
    DBus dbus;
    std::vector<ZQ_IPC_VARIABLE> records;
    std::vector<unsigned char> bytes;
    if (dbus.CXX_ZQ_API_ReadArray(names, records, bytes) == 1) {
        replyText(request, status_codes::NotFound, "not dbus");
        return;
    }
    const WebJson json;
    value body = value::object();
    // Records belong to names by position. A name beyond the last record is left out of the reply,
    // and a name asked for twice fills one key, the later record replacing the earlier.
    for (size_t i = 0; i < names.size() && i < records.size(); ++i) {
        value variable = value::object();
        variable["Quality"] = json.GetString(TransformStatus(records[i].status));
        variable["Value"] = json.GetString(records[i].value);
        body[names[i]] = variable;
    }
    request.reply(status_codes::OK, body);
}

void PUT_VariableInformation::Run(web::http::http_request& request)
{
    // The whole body is read and checked before anything is written.
    const std::optional<std::string> text = RequestBody::read(request);
    // RequestBody has already answered the request in this case, so no second reply is sent.
    if (!text)
        return;
    const value body = value::parse(*text);
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (const auto& member : body.as_object()) {
        // A member that is not an object or lacks "Value" throws here, and the members before it
        // are not written either.
        const value& given = member.second.at("Value");
        names.push_back(member.first);
        // A number becomes text with six decimals, 43 giving "43.000000"; the string "43" is
        // passed on unchanged. Other types, such as true, make as_double throw.
        values.push_back(given.is_string() ? given.as_string() : std::to_string(given.as_double()));
    }
    DBus dbus;
    std::vector<unsigned char> bytes;
    if (dbus.CXX_ZQ_API_WriteArray(names, values, bytes) == 1) {
        replyText(request, status_codes::NotFound, "not dbus.");
        return;
    }
    request.reply(status_codes::OK);
}

#include "mail/MailClient.h"

#include <curlloader/CurlLibrary.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace {

// The scheme the host begins with, in lower case: "smtp://", "smtps://" or
// empty for none.
std::string schemeOf(const std::string& host)
{
    std::string lower = host.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* scheme : {"smtp://", "smtps://"})
        if (lower.rfind(scheme, 0) == 0)
            return scheme;
    return {};
}

// The message, handed to libcurl piece by piece.
struct Upload {
    const std::string& text;
    std::size_t offset = 0;
};

size_t readMessage(char* buffer, size_t size, size_t count, void* data)
{
    auto* upload = static_cast<Upload*>(data);
    std::size_t n = std::min(size * count, upload->text.size() - upload->offset);
    std::memcpy(buffer, upload->text.data() + upload->offset, n);
    upload->offset += n;
    return n;
}

// An address libcurl would put inside "<...>" of a command line as it is:
// a line break or another control character would end that command and
// start one the caller never meant (a second RCPT, RSET, a new MAIL), and
// an angle bracket would close the path early.
bool isSafeAddress(const std::string& address)
{
    return std::none_of(address.begin(), address.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F || c == '<' || c == '>';
    });
}

}  // namespace

CMailClient::CMailClient(LogFnCallback logger) : logger_(std::move(logger)) {}

CMailClient::~CMailClient()
{
    CleanupSession();
}

bool CMailClient::InitSession(const std::string& host, const std::string& login, const std::string& password,
                              SettingsFlag settings, SslTlsFlag security)
{
    CleanupSession();
    curl_ = curlloader::curl();
    session_ = curl_ != nullptr ? curl_->easy_init() : nullptr;
    if (session_ == nullptr) {
        Log("cannot create a transfer handle");
        return false;
    }
    settings_ = settings;
    const std::string scheme = schemeOf(host);
    const std::string url = scheme.empty() ? (security == ENABLE_SSL ? "smtps://" : "smtp://") + host : host;
    // TLS asked for is TLS or no transfer at all: STARTTLS for the flag's
    // bit 0, and for any security on a host given as "smtp://" (curl
    // ends the session before the login when the server cannot start it).
    const bool startTls = (security & ENABLE_TLS) != 0 ||
                          (scheme == "smtp://" && (security & (ENABLE_TLS | ENABLE_SSL)) != 0);
    curl_->easy_setopt(session_, CURLOPT_URL, url.c_str());
    if (startTls)
        curl_->easy_setopt(session_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_->easy_setopt(session_, CURLOPT_SSL_VERIFYPEER, (settings & VERIFY_PEER) != 0 ? 1L : 0L);
    curl_->easy_setopt(session_, CURLOPT_SSL_VERIFYHOST, (settings & VERIFY_HOST) != 0 ? 2L : 0L);
    if (!login.empty()) {
        curl_->easy_setopt(session_, CURLOPT_USERNAME, login.c_str());
        curl_->easy_setopt(session_, CURLOPT_PASSWORD, password.c_str());
    }
    Log("session prepared for " + url + (login.empty() ? "" : " as " + login));
    return true;
}

bool CMailClient::CleanupSession()
{
    if (session_ == nullptr)
        return false;
    curl_->easy_cleanup(session_);
    session_ = nullptr;
    return true;
}

bool CMailClient::Perform()
{
    CURLcode result = curl_->easy_perform(session_);
    if (result != CURLE_OK) {
        Log(std::string("transfer failed: ") + curl_->easy_strerror(result));
        return false;
    }
    return true;
}

void CMailClient::Log(const std::string& message) const
{
    if ((settings_ & ENABLE_LOG) != 0 && logger_)
        logger_(message);
}

bool CSMTPClient::SendString(const std::string& from, const std::string& to, const std::string& cc,
                             const std::string& mail)
{
    if (session_ == nullptr)
        return false;
    for (const std::string* address : {&from, &to, &cc}) {
        if (!isSafeAddress(*address)) {
            Log("refused: an address holds a control character or an angle bracket");
            return false;
        }
    }
    curl_slist* recipients = curl_->slist_append(nullptr, ("<" + to + ">").c_str());
    std::unique_ptr<curl_slist, curlloader::ListCleanup> list(recipients, curlloader::ListCleanup{curl_});
    if (recipients != nullptr && !cc.empty()) {
        curl_slist* extended = curl_->slist_append(list.get(), ("<" + cc + ">").c_str());
        if (extended == nullptr)
            return false;
    }
    if (!list)
        return false;
    Upload upload{mail};
    std::string sender = "<" + from + ">";
    curl_->easy_setopt(session_, CURLOPT_MAIL_FROM, sender.c_str());
    curl_->easy_setopt(session_, CURLOPT_MAIL_RCPT, list.get());
    curl_->easy_setopt(session_, CURLOPT_READFUNCTION, readMessage);
    curl_->easy_setopt(session_, CURLOPT_READDATA, &upload);
    curl_->easy_setopt(session_, CURLOPT_UPLOAD, 1L);
    bool sent = Perform();
    curl_->easy_setopt(session_, CURLOPT_MAIL_RCPT, nullptr);
    return sent;
}

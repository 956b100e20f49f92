/*
 * Sends text as the reply, labelled UTF-8 without converting it.
 */
#include "Replies.h"

void replyText(web::http::http_request& request, web::http::status_code status, const std::string& text)
{
    request.reply(status, text, "text/plain; charset=utf-8");
}

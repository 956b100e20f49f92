// The plug-in's plain-text replies.
#pragma once

#include <cpprest/http_msg.h>

#include <string>

// Replies `status` with `text`, content type "text/plain; charset=utf-8".
void replyText(web::http::http_request& request, web::http::status_code status, const std::string& text);

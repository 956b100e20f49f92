/*
 * Resolves a host name to numeric address texts without tying the caller to the resolver. The
 * constructor tries the name as a numeric address first and otherwise starts a detached thread;
 * both put their result into the shared answer, whose done flag wait() watches.
 */
#include "mqttcommon/MQTTHostLookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <thread>

MQTTHostLookup::MQTTHostLookup(const std::string& host) : answer_(std::make_shared<Answer>())
{
    if (resolve(host, true, *answer_)) {
        // No lock is needed, as no other thread knows the answer yet.
        answer_->done = true;
        return;
    }
    // The thread keeps the answer alive after this object is gone.
    std::thread([host, answer = answer_] {
        // The lookup fills a local answer, so the mutex is not held meanwhile and wait() can still
        // time out.
        Answer found;
        resolve(host, false, found);
        std::lock_guard<std::mutex> lock(answer->mutex);
        answer->addresses = std::move(found.addresses);
        answer->failure = std::move(found.failure);
        answer->done = true;
        answer->ready.notify_all();
    }).detach();
}

bool MQTTHostLookup::wait(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(answer_->mutex);
    return answer_->ready.wait_for(lock, limit, [this] { return answer_->done; });
}

bool MQTTHostLookup::resolve(const std::string& host, bool numericOnly, Answer& answer)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type given, an address is not listed again for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        // Only "not a numeric address" leads to the thread; another error is final and is kept as
        // the failure.
        if (numericOnly && rc == EAI_NONAME)
            return false;
        answer.failure = ::gai_strerror(rc);
        return true;
    }
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            answer.addresses.emplace_back(text);
    }
    ::freeaddrinfo(list);
    if (answer.addresses.empty())
        answer.failure = "no address";
    return true;
}

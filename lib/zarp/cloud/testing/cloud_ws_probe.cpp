// Opens one cloud websocket connection and prints how it ended:
//   cloud_ws_probe <wss-uri>   ->  "open", "fail <state> <http status>" or "timeout"
// Exit status 0 when it opened.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "zarp/cloud/websocket_endpoint.h"

using namespace ZarpCloud;

namespace {
std::mutex lock; // guards outcome
std::condition_variable done;
std::string outcome;

void finish(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock);
    if (outcome.empty())
        outcome = text;
    done.notify_all();
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    WebsocketEndpointCallbacks handlers;
    handlers.onOpen = [](void*, const std::string&) { finish("open"); };
    handlers.onFail = [](void*, uint16_t state, uint32_t status) {
        finish("fail " + std::to_string(state) + " " + std::to_string(status));
    };
    static int owner;
    auto* endpoint = new WebsocketEndpoint(&owner, handlers);
    if (endpoint->connect(argv[1]) < 0) {
        std::printf("connect refused\n");
        return 1;
    }
    std::unique_lock<std::mutex> guard(lock);
    done.wait_for(guard, std::chrono::seconds(15), [] { return !outcome.empty(); });
    std::printf("%s\n", outcome.empty() ? "timeout" : outcome.c_str());
    std::fflush(stdout);
    bool opened = outcome == "open";
    guard.unlock();
    endpoint->markDeleted();
    // An ordinary exit: the endpoint's loop is ended before the process's
    // exit handlers run.
    return opened ? 0 : 1;
}

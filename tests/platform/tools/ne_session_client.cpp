// A process that uses the session library as the application does: opens it, makes a session for
// a service and starts, stops or reads it.
//
//   ne-session-client LIBRARY SERVICE status
//   ne-session-client LIBRARY SERVICE start|stop [STATUS SECONDS]
//
// With STATUS and SECONDS it waits, event by event, until the service reaches STATUS and prints
// "reached STATUS after S seconds (seen: A B ...)" (exit 0), or gives up after SECONDS (exit 1)
// with "gave up (seen: A B ...)"; the statuses it read along the way, repeats left out.

#include "platform/Dispatch.h"
#include "platform/NESession.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Api = tarnvik::platform::NESessionFunctions;

bool parseUUID(const std::string& text, uint8_t out[16]) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    if (hex.size() != 32) return false;
    for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

std::mutex mutex;
std::condition_variable changed;
int events = 0;

void onEvent(void*, int32_t, void*) {
    std::lock_guard lock(mutex);
    ++events;
    changed.notify_all();
}

int32_t readStatus(const Api& api, void* session, tarnvik::platform::DispatchQueue& queue) {
    struct Cell {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int32_t status = -1;
    } cell;
    api.getStatus(session, &queue, [](void* context, int32_t status) {
        auto* c = static_cast<Cell*>(context);
        std::lock_guard lock(c->m);
        c->status = status;
        c->done = true;
        c->cv.notify_all();
    }, &cell);
    std::unique_lock lock(cell.m);
    cell.cv.wait_for(lock, std::chrono::seconds(5), [&] { return cell.done; });
    return cell.done ? cell.status : -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: ne-session-client LIBRARY SERVICE status|start|stop [STATUS SECONDS]\n");
        return 2;
    }
    void* library = ::dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 2;
    }
    const Api api = Api::resolve(library);
    uint8_t uuid[16];
    if (!parseUUID(argv[2], uuid)) return 2;
    void* session = api.create(uuid, 1);
    auto queue = tarnvik::platform::SerialQueue::create("ne-session-client");
    const std::string command = argv[3];
    int result = 0;
    if (command == "status") {
        std::printf("%d\n", readStatus(api, session, *queue));
    } else {
        api.setEventHandler(session, queue.get(), onEvent, nullptr);
        const auto begun = std::chrono::steady_clock::now();
        if (command == "start") api.start(session);
        else api.stop(session);
        if (argc == 6) {
            const int32_t wanted = std::atoi(argv[4]);
            const auto deadline = begun + std::chrono::duration<double>(std::atof(argv[5]));
            result = 1;
            std::string seen;
            int32_t last = -2;
            for (;;) {
                const int32_t now = readStatus(api, session, *queue);
                if (now != last) seen += (seen.empty() ? "" : " ") + std::to_string(now);
                last = now;
                if (now == wanted) {
                    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
                    std::printf("reached %d after %.3f seconds (seen: %s)\n", wanted, took, seen.c_str());
                    result = 0;
                    break;
                }
                if (std::chrono::steady_clock::now() >= deadline) {
                    std::printf("gave up (seen: %s)\n", seen.c_str());
                    break;
                }
                // Events say when to look again; a periodic look covers a change before the handler.
                std::unique_lock lock(mutex);
                const int seen = events;
                changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return events != seen; });
            }
        } else {
            // Give the request time to leave: start and stop do not wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        api.setEventHandler(session, nullptr, nullptr, nullptr);
    }
    api.cancel(session);
    api.release(session);
    std::fflush(stdout);
    std::_Exit(result);
}

// Hands work from background tasks to the UI thread. The app implements it on Qt; tests and
// the command-line client use ImmediateDispatcher, which runs the function on the caller.
#pragma once

#include <functional>

namespace util {

class UiDispatcher {
public:
    virtual ~UiDispatcher() = default;
    virtual void sync(std::function<void()> fn) = 0;  // run on the UI thread and wait
    virtual void post(std::function<void()> fn) = 0;  // queue for the UI thread, return at once
};

class ImmediateDispatcher : public UiDispatcher {
public:
    void sync(std::function<void()> fn) override { fn(); }
    void post(std::function<void()> fn) override { fn(); }
};

}  // namespace util

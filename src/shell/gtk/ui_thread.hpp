#pragma once
// GTK may only be called on the thread that runs its loop (the UI thread).
// Other threads hand work over with these and wait for the answer.
#include <exception>
#include <functional>
#include <future>
#include <memory>

namespace corvane::shell::gtk {

// Runs fn on the UI thread (at once when called there) and waits for it; an
// exception of fn comes back to the caller.
void run_on_ui(const std::function<void()>& fn);

// Starts fn on the UI thread and returns at once. fn receives a promise that
// it, or a callback it sets up, fulfils later; the caller waits on the future.
// This is how an operation that finishes in a GTK callback (a dialog's answer,
// a clipboard read) is awaited without a nested loop on the UI thread. An
// exception of fn (memory ran out) goes to the future, never through GLib;
// the callbacks fn sets up catch their own.
template <class T>
std::future<T> start_on_ui(std::function<void(std::shared_ptr<std::promise<T>>)> fn);

// Inside a catch block on the UI thread: the thread waiting on the promise
// gets the exception (nothing happens when the promise was fulfilled
// already). Nothing is thrown through GLib.
template <class T>
void pass_exception(std::promise<T>& promise) noexcept;

namespace detail {
void post_to_ui(std::function<void()> fn);
}

template <class T>
std::future<T> start_on_ui(std::function<void(std::shared_ptr<std::promise<T>>)> fn) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  detail::post_to_ui([fn = std::move(fn), promise]() mutable {
    try {
      fn(promise);
    } catch (...) {
      pass_exception(*promise);
    }
  });
  return future;
}

template <class T>
void pass_exception(std::promise<T>& promise) noexcept {
  try {
    promise.set_exception(std::current_exception());
  } catch (...) {
  }
}

}  // namespace corvane::shell::gtk

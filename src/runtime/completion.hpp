#pragma once
// A type-erased, move-only, one-shot completion handler. Waiter lists of the
// async primitives hold these: the handler is always queued to its own
// associated executor (never run inline under our locks), and while it is
// pending it keeps outstanding work on that executor, as any Asio operation does.
//
// The handler is deferred rather than posted: when the completing code runs on
// a worker of the same pool (an unlock handing the lock on), the handler
// continues on that worker once it is free instead of waking another thread,
// which would cost a thread hop per hand-over. From other threads it behaves
// as a post.
#include <asio.hpp>

#include <memory>
#include <tuple>
#include <utility>

#include "runtime/forked.hpp"

namespace rdz::detail {

template <class... Args>
class Completion {
 public:
  Completion() = default;

  template <class Handler>
  explicit Completion(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Queues the handler with these arguments to its executor; consumes *this.
  // In a forked child the executor's threads stayed in the parent, and its
  // queue's lock may have been copied held: the handler is left unrun.
  void post(Args... args) {
    auto impl = std::move(impl_);
    if (!impl) return;
    if (runtime::forked_child()) {
      (void)impl.release();  // its destructor would touch that executor too
      return;
    }
    impl->post(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args&&... args) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& h)
        : work(asio::prefer(asio::get_associated_executor(h, asio::system_executor()),
                            asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}

    void post(Args&&... args) override {
      auto ex = std::move(work);
      asio::defer(ex, [h = std::move(handler), tup = std::make_tuple(std::move(args)...)]() mutable {
        std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tup));
      });
    }

    asio::any_io_executor work;
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace rdz::detail

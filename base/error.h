// Errors as values. An Error is either empty (no error) or a chain of messages:
// wrapping puts context, a colon and a blank in front of the wrapped message and
// keeps the wrapped error as the cause, so is() can find a sentinel anywhere in it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Facts an error carries besides its text (the addresses and causes of a
// failed dial, say), for callers that report them; found along the chain
// with as<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity: use it as a sentinel that callers test
  // with is(), e.g. `inline const Error errClosed = Error::sentinel("closed");`.
  static Error sentinel(std::string msg) { return Error(std::move(msg), Error(), 0); }
  // A plain error with a message and no cause.
  static Error make(std::string msg) { return Error(std::move(msg), Error(), 0); }
  // An operating-system error: the message (already in fixed text) and errno value.
  static Error system(std::string msg, int sys_errno) { return Error(std::move(msg), Error(), sys_errno); }
  // An error whose whole message is given and which wraps cause (Go's %w form when
  // the wrapped text is not simply at the end).
  static Error wrapped(std::string full_msg, Error cause) {
    return Error(std::move(full_msg), std::move(cause), 0);
  }
  // An error that gathers several (a dial over several addresses): is() finds
  // a sentinel in any of them; cause() and sys_errno() follow the first.
  // With detail, the error also carries those facts.
  static Error joined(std::string full_msg, const std::vector<Error>& causes,
                      std::shared_ptr<const ErrorDetail> detail = nullptr) {
    Node n{std::move(full_msg), causes.empty() ? nullptr : causes.front().n_, 0, {}, std::move(detail)};
    for (size_t i = 1; i < causes.size(); ++i)
      if (causes[i].n_) n.more.push_back(causes[i].n_);
    return Error(std::make_shared<const Node>(std::move(n)));
  }

  explicit operator bool() const noexcept { return n_ != nullptr; }
  bool ok() const noexcept { return n_ == nullptr; }

  // The full message; empty for no error.
  const std::string& message() const noexcept {
    static const std::string empty;
    return n_ ? n_->msg : empty;
  }
  Error cause() const { return n_ ? Error(n_->cause) : Error(); }
  // The first system error number found along the chain, or 0.
  int sys_errno() const noexcept {
    for (const Node* n = n_.get(); n; n = n->cause.get())
      if (n->sys_errno) return n->sys_errno;
    return 0;
  }

  // True when target (by identity) is this error or any error in its chain
  // (in any branch of a joined error).
  friend bool is(const Error& err, const Error& target) noexcept {
    if (!target.n_) return !err.n_;
    return reaches(err.n_.get(), target.n_.get());
  }

  // The first detail of type T along the chain (the cause first, then the
  // other branches of a joined error); null when there is none. It lives as
  // long as the error does.
  template <class T>
  const T* detail_as() const {
    return static_cast<const T*>(find_detail(n_.get(), [](const ErrorDetail* d) {
      return dynamic_cast<const T*>(d) != nullptr;
    }));
  }

 private:
  struct Node {
    std::string msg;
    std::shared_ptr<const Node> cause;
    int sys_errno;
    std::vector<std::shared_ptr<const Node>> more;  // the other causes of a joined error
    std::shared_ptr<const ErrorDetail> detail;
  };
  static const ErrorDetail* find_detail(const Node* n, bool (*match)(const ErrorDetail*)) {
    for (; n; n = n->cause.get()) {
      if (n->detail && match(n->detail.get())) return n->detail.get();
      for (const auto& m : n->more)
        if (const ErrorDetail* d = find_detail(m.get(), match)) return d;
    }
    return nullptr;
  }
  static bool reaches(const Node* n, const Node* target) noexcept {
    for (; n; n = n->cause.get()) {
      if (n == target) return true;
      for (const auto& m : n->more)
        if (reaches(m.get(), target)) return true;
    }
    return false;
  }
  explicit Error(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
  Error(std::string msg, Error cause, int sys_errno)
      : n_(std::make_shared<const Node>(Node{std::move(msg), std::move(cause.n_), sys_errno, {}, nullptr})) {}
  std::shared_ptr<const Node> n_;
};

// Declared here too so that base::is(...) is found by qualified lookup.
bool is(const Error& err, const Error& target) noexcept;

// The first detail of type T in err's chain, or null (Go's errors.As).
template <class T>
const T* as(const Error& err) {
  return err.detail_as<T>();
}

// "context: cause message", testable for cause with is(). Returns no error when
// cause is empty, so `return wrap("dial", err);` is safe on success.
inline Error wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  std::string m;
  m.reserve(context.size() + 2 + cause.message().size());
  m.append(context).append(": ").append(cause.message());
  return Error::wrapped(std::move(m), cause);
}

// An error with a formatted message, like Go's errors.New(fmt.Sprintf(...)).
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::make(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

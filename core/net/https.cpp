#include "core/net/https.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/gotext.h"

namespace tarnel {

using base::Error;
using base::Result;

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One easy handle per request; DNS answers and TLS sessions are shared
// between them (libcurl does not support sharing connections between
// concurrent threads, so each request opens its own).
class CurlClient final : public HttpsClient {
 public:
  explicit CurlClient(HttpsOptions opts) : opts_(std::move(opts)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share_ = curl_share_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lock_cb);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock_cb);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~CurlClient() override {
    if (share_) curl_share_cleanup(share_);
  }

  Result<HttpsResponse> send(const base::Context& ctx, const HttpsRequest& req) override {
    if (ctx.done()) return ctx.err();
    CURL* c = curl_easy_init();
    if (!c) return Error::make("https: no handle");
    Call call;
    call.self = this;
    call.ctx = &ctx;
    call.sink = req.body_sink ? &req.body_sink : nullptr;
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // Never wait for "100 Continue": the body goes with the request.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (opts_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlClient::write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlClient::header_cb);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CurlClient::progress_cb);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call);
    if (share_) curl_easy_setopt(c, CURLOPT_SHARE, share_);
    if (req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    curl_slist_free_all(headers);
    if (call.too_large) return errHttpsBodyTooLarge;
    if (call.sink_err && !is(call.sink_err, errHttpsEnough)) return call.sink_err;
    const bool ended_here = call.cut || call.sink_err;
    if (!ended_here && rc == CURLE_ABORTED_BY_CALLBACK && ctx.done()) return ctx.err();
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return Error::make(fmt::format("https: no answer within {}", base::go_duration(opts_.timeout)));
    if (!ended_here && rc != CURLE_OK) return Error::make(fmt::format("https: {}", curl_easy_strerror(rc)));
    HttpsResponse resp;
    resp.status = status;
    resp.headers = std::move(call.headers);
    resp.body = std::move(call.body);
    resp.cut = call.cut;
    return resp;
  }

 private:
  struct Call {
    CurlClient* self = nullptr;
    const base::Context* ctx = nullptr;
    const std::function<Error(const HttpsResponse&, std::string_view)>* sink = nullptr;
    long status = 0;  // of the latest status line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool too_large = false;
    bool cut = false;
    std::optional<HttpsResponse> head;  // what the sink is shown, made at its first piece
    Error sink_err;
  };

  // One line of the head at a time; a status line starts a new head (a
  // "100 Continue" before the final one).
  static size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* call = static_cast<Call*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      call->headers.clear();
      call->status = 0;
      size_t i = line.find(' ');
      for (i = i == std::string_view::npos ? line.size() : i + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        call->status = call->status * 10 + (line[i] - '0');
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // An obsolete folded line continues the field before it.
      if (!call->headers.empty()) {
        std::string& v = call->headers.back().second;
        v.append(v.empty() ? "" : " ").append(trim_blanks(line));
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      call->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
    }
    return len;
  }

  static size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* call = static_cast<Call*>(user);
    size_t len = size * n;
    if (call->sink) {
      if (!call->head) {
        call->head.emplace();
        call->head->status = call->status;
        call->head->headers = call->headers;
      }
      call->sink_err = (*call->sink)(*call->head, std::string_view(data, len));
      return call->sink_err ? 0 : len;  // a short count ends the transfer
    }
    const size_t max = call->self->opts_.max_body;
    if (call->body.size() + len > max) {
      if (call->self->opts_.keep_cut_body) {
        call->body.append(data, max - call->body.size());
        call->cut = true;
      } else {
        call->too_large = true;
      }
      return 0;  // ends the transfer
    }
    call->body.append(data, len);
    return len;
  }
  static int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Call*>(user)->ctx->done() ? 1 : 0;
  }
  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlClient*>(user)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlClient*>(user)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  HttpsOptions opts_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;  // one per kind of shared data, as libcurl asks
};

}  // namespace

std::optional<std::string_view> HttpsResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::ascii_equal_fold(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::shared_ptr<HttpsClient> new_https_client(HttpsOptions opts) { return std::make_shared<CurlClient>(std::move(opts)); }

}  // namespace tarnel

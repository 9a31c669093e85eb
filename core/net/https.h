// The HTTPS client the services share: one request at a time per call, a
// time limit per request, ended early by the caller's context, the server's
// certificate always verified, bodies capped (or cut, when asked) or streamed
// to a sink. The rendezvous service posts and fetches through it, and the
// program's update check and downloads; tests put a fake or a local server
// behind it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tarnel {

inline const base::Error errHttpsBodyTooLarge = base::Error::sentinel("https: response body too large");
// A body sink returns this to end the transfer early without failing it: the
// response is returned as it stands.
inline const base::Error errHttpsEnough = base::Error::sentinel("https: no more of the body wanted");

struct HttpsResponse {
  long status = 0;
  std::string body;
  // The final response's header fields in the order received, names as the
  // server wrote them; header() finds one without regard to case.
  std::vector<std::pair<std::string, std::string>> headers{};
  // The body was cut at HttpsOptions::max_body (with keep_cut_body).
  bool cut = false;

  // The value of the first field named name (ASCII case ignored), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpsRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the response's body is handed here piece by piece as it
  // arrives instead of being kept (HttpsResponse::body stays empty and
  // max_body does not apply). It runs on the caller's thread, inside send;
  // head tells the status and the header fields (its body empty). It
  // returns no error to go on, errHttpsEnough to end the transfer with the
  // response, or another error, which ends it and which send returns as it
  // is. Pieces come only after the head is complete; a body of nothing
  // gives no call.
  std::function<base::Error(const HttpsResponse& head, std::string_view piece)> body_sink;
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // A transport failure, the time limit, the context's end, an oversized
  // body (unless kept cut) or a sink's error is an error; any status the
  // server sent is a response.
  virtual base::Result<HttpsResponse> send(const base::Context& ctx, const HttpsRequest& req) = 0;
};

struct HttpsOptions {
  std::chrono::milliseconds timeout{12000};
  // Trusted instead of the system's certificate store (tests).
  std::optional<std::string> ca_file;
  size_t max_body = 1 << 20;
  // A longer body is cut at max_body and the response returned (its `cut`
  // set) instead of failing with errHttpsBodyTooLarge.
  bool keep_cut_body = false;
};

// Over libcurl; only https addresses, no redirects followed.
std::shared_ptr<HttpsClient> new_https_client(HttpsOptions opts);

}  // namespace tarnel

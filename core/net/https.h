// The HTTPS client the services share: one request at a time per call, a
// time limit per request, ended early by the caller's context, the server's
// certificate always verified, bodies capped. The rendezvous service posts
// and fetches through it; tests put a fake or a local server behind it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tarnel {

inline const base::Error errHttpsBodyTooLarge = base::Error::sentinel("https: response body too large");

struct HttpsRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpsResponse {
  long status = 0;
  std::string body;
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // A transport failure, the time limit, the context's end or an oversized
  // body is an error; any status the server sent is a response.
  virtual base::Result<HttpsResponse> send(const base::Context& ctx, const HttpsRequest& req) = 0;
};

struct HttpsOptions {
  std::chrono::milliseconds timeout{12000};
  // Trusted instead of the system's certificate store (tests).
  std::optional<std::string> ca_file;
  size_t max_body = 1 << 20;
};

// Over libcurl; only https addresses, no redirects followed.
std::shared_ptr<HttpsClient> new_https_client(HttpsOptions opts);

}  // namespace tarnel

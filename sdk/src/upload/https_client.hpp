// The HTTPS client shared by every upload (libcurl).
//
// HTTP/1.1 over TLS 1.2 or 1.3 only, certificate and host name always verified against the
// system trust roots plus optional extra roots, no redirects, proxies from the environment
// (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY). Limits: 5 s to connect,
// 10 s per request; idle connections kept 90 s; TCP keep-alive after 15 s idle, every 15 s,
// 3 probes; TCP user time-out 30 s.
//
// Thread-safe: each request borrows an easy handle (with its own connection cache) from an idle
// list, so connections are reused but never shared between threads; DNS answers and TLS
// sessions are shared by all handles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.hpp"

namespace restiva_sdk::upload {

struct HttpResponse {
  long status = 0;
  std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpsClient {
 public:
  // `extra_ca_file`: a PEM file of further trust roots, or empty.
  static restiva::Result<std::shared_ptr<HttpsClient>> create(const std::string& extra_ca_file);

  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sends `body` with Content-Length and the given headers. A response of any status is a
  // success here; a transport failure (including the time limits) is an error.
  restiva::Result<HttpResponse> put(const std::string& url, const HttpHeaders& headers,
                                    std::string_view body);

  struct Impl;

 private:
  explicit HttpsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace restiva_sdk::upload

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
//
// The process's exit: OpenSSL frees its global state in an exit handler, while blocking-pool
// threads may still be inside it. Every use of OpenSSL on such a thread (the requests here, a
// request's signature) runs inside an `OpenSslScope`; the exit ends the transfers in flight and
// waits, a few seconds at most, until every scope has been left (https_client.cpp).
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
  std::string body;            // its first 64 KiB: a reply body is kept for error texts only
  std::uint64_t body_size = 0;  // the whole body's length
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

// A scope that may use OpenSSL (directly or through libcurl) while the process exits. Once the
// exit has begun, a new scope converts to false: the caller must not touch OpenSSL then, and
// fails its step instead. Scopes may nest.
class OpenSslScope {
 public:
  OpenSslScope();
  ~OpenSslScope();
  OpenSslScope(const OpenSslScope&) = delete;
  OpenSslScope& operator=(const OpenSslScope&) = delete;

  explicit operator bool() const { return entered_; }

 private:
  bool entered_ = false;
};

// The error of a step refused by a closed `OpenSslScope`.
inline constexpr const char* EXITING_TEXT = "The process is exiting";

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace restiva_sdk::upload

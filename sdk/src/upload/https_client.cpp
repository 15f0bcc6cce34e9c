#include "upload/https_client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/runtime.hpp"

namespace restiva_sdk::upload {
namespace {

constexpr long CONNECT_TIMEOUT_MS = 5000;
constexpr long REQUEST_TIMEOUT_MS = 10000;
constexpr long IDLE_CONNECTION_SECONDS = 90;
constexpr long KEEPALIVE_IDLE_SECONDS = 15;
constexpr long KEEPALIVE_INTERVAL_SECONDS = 15;
constexpr int KEEPALIVE_PROBES = 3;
constexpr unsigned TCP_USER_TIMEOUT_MS = 30000;
// An error response's body is kept for the error text only; a runaway body is cut here.
constexpr std::size_t MAX_RESPONSE_BODY = 64 * 1024;

// ---- the process's exit --------------------------------------------------------------------
//
// OpenSSL 3 frees its global state (providers, decoders, locks, the random generator) in an
// exit handler that its first initialisation registers, unless told not to. Uploads run on
// blocking-pool threads, which go on while the exiting thread runs the exit handlers: a thread
// inside OpenSSL then (loading the CA file for a handshake, signing a request) crashes.
// - Where this module initialises OpenSSL first (a C++ host), it does so without the handler.
// - Where the host did before (Python's ssl and hashlib modules do at import), the handler is
//   in place already, and ours, registered after it, runs before it: it closes the scopes to
//   newcomers, has curl abort the transfers in flight (the progress callback below, which curl
//   calls at least once a second in every phase of a transfer) and waits, EXIT_WAIT at most,
//   until every scope has been left. The attempt in flight fails and leaves no row, so the next
//   start sends its record file again. libcurl itself registers nothing for the exit.
using qv_ble_core::EXIT_WAIT;

// Leaked: the exit must not destroy what it waits with.
struct OpenSslUsers {
  std::mutex mutex;
  std::condition_variable left;
  int inside = 0;
  std::atomic<bool> exiting{false};
};

OpenSslUsers& openssl_users() {
  static auto* users = new OpenSslUsers;
  return *users;
}

void wait_for_openssl_users() {
  OpenSslUsers& users = openssl_users();
  std::unique_lock lock(users.mutex);
  users.exiting = true;
  users.left.wait_for(lock, EXIT_WAIT, [&users] { return users.inside == 0; });
}

int abort_when_exiting(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return openssl_users().exiting.load(std::memory_order_relaxed) ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::atexit(wait_for_openssl_users);
  });
}

restiva::Error curl_error(CURLcode code, const char* detail) {
  if (detail != nullptr && *detail != '\0') return restiva::make_error("{}: {}", curl_easy_strerror(code), detail);
  return restiva::Error{curl_easy_strerror(code)};
}

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

restiva::Result<std::vector<X509Ptr>> read_certificates(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!bio) return restiva::make_error("cannot read CA file {}: {}", path, openssl_error());
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  ERR_clear_error();  // the end of the file reads as an error
  if (certs.empty()) return restiva::make_error("no certificate in CA file {}", path);
  return certs;
}

// Keep-alive count and user time-out have no curl option in this curl version.
int set_socket_options(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const int probes = KEEPALIVE_PROBES;
  const unsigned user_timeout = TCP_USER_TIMEOUT_MS;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  return CURL_SOCKOPT_OK;
}

struct Upload {
  std::string_view body;
  std::size_t offset = 0;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->body.size() - upload->offset);
  std::memcpy(buffer, upload->body.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  const std::size_t n = size * count;
  response->body_size += n;
  response->body.append(data, std::min(n, MAX_RESPONSE_BODY - std::min(MAX_RESPONSE_BODY, response->body.size())));
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

struct HttpsClient::Impl {
  std::vector<X509Ptr> extra_roots;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex idle_lock;
  std::vector<CURL*> idle;  // handles not in use, each with its own live connections

  ~Impl() {
    OpenSslScope openssl;
    if (!openssl) return;  // the process is exiting: left to it
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->share_locks[data].unlock(); }

  // Runs after curl has loaded the system trust roots into the context's store.
  static CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const X509Ptr& cert : static_cast<Impl*>(user)->extra_roots) X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();  // a root already in the store is no failure
    return CURLE_OK;
  }

  restiva::Result<void> init_share() {
    share = curl_share_init();
    if (share == nullptr) return restiva::Error{"curl_share_init failed"};
    CURLSHcode rc = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (rc != CURLSHE_OK) return restiva::Error{curl_share_strerror(rc)};
    return {};
  }

  // A new handle with every option that does not change between requests.
  restiva::Result<CURL*> new_handle() {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return restiva::Error{"curl_easy_init failed"};
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_VERBOSE, 0L);  // verbose output would print the Authorization header
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PATH_AS_IS, 1L);  // the object key is sent as given, never re-normalised
    set(CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
    set(CURLOPT_TIMEOUT_MS, REQUEST_TIMEOUT_MS);
    set(CURLOPT_MAXAGE_CONN, IDLE_CONNECTION_SECONDS);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, KEEPALIVE_IDLE_SECONDS);
    set(CURLOPT_TCP_KEEPINTVL, KEEPALIVE_INTERVAL_SECONDS);
    set(CURLOPT_SOCKOPTFUNCTION, &set_socket_options);
    set(CURLOPT_SHARE, share);
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_READFUNCTION, &read_body);
    set(CURLOPT_WRITEFUNCTION, &write_body);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &abort_when_exiting);
    if (!extra_roots.empty()) {
      set(CURLOPT_SSL_CTX_FUNCTION, &Impl::add_extra_roots);
      set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    }
    if (rc != CURLE_OK) {
      curl_easy_cleanup(handle);
      return curl_error(rc, nullptr);
    }
    return handle;
  }

  restiva::Result<CURL*> take_handle() {
    {
      std::lock_guard guard(idle_lock);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return new_handle();
  }

  void give_back(CURL* handle) {
    std::lock_guard guard(idle_lock);
    idle.push_back(handle);
  }
};

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::~HttpsClient() = default;

restiva::Result<std::shared_ptr<HttpsClient>> HttpsClient::create(const std::string& extra_ca_file) {
  global_init();
  OpenSslScope openssl;
  if (!openssl) return restiva::Error{EXITING_TEXT};
  auto impl = std::make_unique<Impl>();
  if (!extra_ca_file.empty()) {
    auto certs = read_certificates(extra_ca_file);
    if (!certs) return std::move(certs).take_error();
    impl->extra_roots = std::move(certs).value();
  }
  if (auto shared = impl->init_share(); !shared) return std::move(shared).take_error();
  // Build one handle now so that a client that cannot work fails here, not at the first upload.
  auto handle = impl->new_handle();
  if (!handle) return std::move(handle).take_error();
  impl->give_back(*handle);
  return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

restiva::Result<HttpResponse> HttpsClient::put(const std::string& url, const HttpHeaders& headers,
                                               std::string_view body) {
  OpenSslScope openssl;
  if (!openssl) return restiva::Error{EXITING_TEXT};
  HeaderList list;
  for (const auto& [name, value] : headers) {
    if (!list.add(name + ": " + value)) return restiva::Error{"out of memory"};
  }
  if (!list.add("Expect:")) return restiva::Error{"out of memory"};  // no 100-continue round trip

  auto taken = impl_->take_handle();
  if (!taken) return std::move(taken).take_error();
  CURL* handle = *taken;

  Upload upload{body};
  HttpResponse response;
  std::array<char, CURL_ERROR_SIZE> detail{};
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPHEADER, list.list);
  set(CURLOPT_READDATA, static_cast<void*>(&upload));
  set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_WRITEDATA, static_cast<void*>(&response));
  set(CURLOPT_ERRORBUFFER, detail.data());
  if (rc == CURLE_OK) rc = curl_easy_perform(handle);
  if (rc == CURLE_OK) rc = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  // Nothing of this request may outlive it in the handle.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  impl_->give_back(handle);
  if (rc != CURLE_OK) return curl_error(rc, detail.data());
  return response;
}

OpenSslScope::OpenSslScope() {
  OpenSslUsers& users = openssl_users();
  std::lock_guard lock(users.mutex);
  if (users.exiting) return;
  ++users.inside;
  entered_ = true;
}

OpenSslScope::~OpenSslScope() {
  if (!entered_) return;
  OpenSslUsers& users = openssl_users();
  {
    std::lock_guard lock(users.mutex);
    --users.inside;
  }
  users.left.notify_all();
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace restiva_sdk::upload

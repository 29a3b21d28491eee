// One HTTP exchange on the process's libcurl transport, with our own redirect loop so
// the cookie jar is asked on every hop and credentials never leave their origin.
//
// A few worker threads, each owning a multi handle, run every transfer; coroutines hand one a
// transfer and are resumed on their own executor when it is done. A single owner per multi
// handle keeps libcurl (which is not thread-safe there) away from the runtime's many threads,
// and lets any number of requests be in flight without a thread each.
#include "engine/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "engine/cookies.hpp"
#include "engine/network.hpp"

namespace kestov::http {
namespace {

using Clock = std::chrono::steady_clock;

// What a transfer yields, filled on the worker thread, read after the coroutine resumes.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::optional<std::string> body;
  curl_blob identity{};
  std::array<char, CURL_ERROR_SIZE> error{};

  std::uint64_t id = 0;     // names the transfer to cancel; pointers may be reused
  bool cancelled = false;
  CURLcode code = CURLE_OK;
  long os_errno = 0;
  bool head_done = false;   // the final (non-1xx) response head has arrived
  bool too_large = false;
  std::uint64_t max_body = kMaxBodyBytes;
  long status = 0;
  std::vector<std::string> lines;  // header lines of the current response head
  std::string data;
  std::function<void()> done;  // called once on the worker thread

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();
};

// A thread with a multi handle of its own, running the transfers handed to it.
class Worker {
 public:
  Worker() : multi_(curl_multi_init()), thread_([this] { run(); }) {}

  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    // Transfers still running at exit belong to coroutines that will never resume.
    for (Transfer* t : running_) curl_multi_remove_handle(multi_, t->easy);
    curl_multi_cleanup(multi_);
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Transfers handed over and not finished yet.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }

  void submit(Transfer* transfer) {
    load_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(transfer);
    }
    curl_multi_wakeup(multi_);
  }

  // Ends the transfer with this id if it is still running here; late requests are ignored.
  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      cancels_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  // The awaiting coroutine may destroy the transfer as soon as it is resumed, so the callback
  // is moved out of it first. The load drops before the coroutine can resume, so its next send
  // finds this worker idle and reuses the connection this one kept.
  void finish(Transfer* t) {
    auto done = std::move(t->done);
    load_.fetch_sub(1, std::memory_order_relaxed);
    done();
  }

  void run() {
    while (true) {
      std::deque<Transfer*> added;
      std::vector<std::uint64_t> cancels;
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        added.swap(incoming_);
        cancels.swap(cancels_);
      }
      for (Transfer* t : added) {
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          t->code = CURLE_FAILED_INIT;
          finish(t);
          continue;
        }
        running_.push_back(t);
      }
      for (std::uint64_t id : cancels) {
        auto it = std::find_if(running_.begin(), running_.end(),
                               [id](const Transfer* t) { return t->id == id; });
        if (it == running_.end()) continue;
        Transfer* t = *it;
        running_.erase(it);
        curl_multi_remove_handle(multi_, t->easy);
        t->code = CURLE_ABORTED_BY_CALLBACK;
        t->cancelled = true;
        finish(t);
      }
      int active = 0;
      curl_multi_perform(multi_, &active);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
        t->code = message->data.result;
        curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &t->os_errno);
        curl_multi_remove_handle(multi_, t->easy);
        std::erase(running_, t);
        finish(t);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<Transfer*> incoming_;
  std::vector<std::uint64_t> cancels_;
  std::vector<Transfer*> running_;  // this worker's thread only
  std::atomic<std::size_t> load_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: it starts running once everything above is built
};

class Transport {
 public:
  static Transport& instance() {
    static Transport transport;
    return transport;
  }

  CURLSH* share() { return share_; }

  std::uint64_t next_id() { return ++last_id_; }

  // An easy handle with libcurl's defaults: one a finished transfer left, reset, when there is
  // one. Making a fresh handle is a large zeroed allocation every request would pay again; a
  // reset one keeps no option, connection or header of its last transfer (connections belong
  // to the multi handles).
  CURL* easy_handle() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  // Takes back the handle of a transfer that is no longer in a multi handle.
  void recycle(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  // The worker for a new transfer: the first idle one, so sends made one after another stay on
  // one worker and its kept connections; when every started worker is busy, a new one while
  // there are fewer than the limit, else the least busy.
  Worker& pick() {
    const std::size_t started = started_.load(std::memory_order_acquire);
    Worker* least = nullptr;
    for (std::size_t i = 0; i < started; ++i) {
      Worker* worker = workers_[i].get();
      if (worker->load() == 0) return *worker;
      if (!least || worker->load() < least->load()) least = worker;
    }
    if (started < max_workers_) {
      std::lock_guard lock(start_mutex_);
      const std::size_t now = started_.load(std::memory_order_relaxed);
      if (now < max_workers_) {
        workers_[now] = std::make_unique<Worker>();
        started_.store(now + 1, std::memory_order_release);
        return *workers_[now];
      }
    }
    return *least;  // a worker was started with the transport, so one was looked at
  }

 private:
  Transport() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    // DNS answers and TLS sessions are shared so a second send to a host resumes its session.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    const unsigned cores = std::thread::hardware_concurrency();
    max_workers_ = std::clamp<std::size_t>(cores / 2, 1, kMaxWorkers);
    workers_[0] = std::make_unique<Worker>();
    started_ = 1;
  }

  ~Transport() {
    // The workers' transfers use the share handle and the idle list: they go first.
    for (auto& worker : workers_) worker.reset();
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
    curl_share_cleanup(share_);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Transport*>(self)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Transport*>(self)->locks_[data].unlock();
  }

  // Enough for the sends of a load test's users to find a handle most of the time.
  static constexpr std::size_t kMaxIdleHandles = 64;
  // One libcurl thread carries a few thousand sends a second; a load test's many users need
  // several, and a worker only starts when every started one is busy.
  static constexpr std::size_t kMaxWorkers = 4;

  CURLSH* share_ = nullptr;
  std::mutex idle_mutex_;
  std::vector<CURL*> idle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::atomic<std::uint64_t> last_id_ = 0;
  std::size_t max_workers_ = 1;
  std::mutex start_mutex_;
  std::array<std::unique_ptr<Worker>, kMaxWorkers> workers_;
  std::atomic<std::size_t> started_ = 0;
};

// The content codings libcurl decodes in this build; `identity` and `none` mean no coding.
bool decodable(std::string_view coding) {
  static const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const std::string name = text::ascii_lower(coding);
  if (name == "identity" || name == "none" || name == "gzip" || name == "x-gzip" ||
      name == "deflate") {
    return true;
  }
  if (name == "br") return (info->features & CURL_VERSION_BROTLI) != 0;
  if (name == "zstd") return (info->features & CURL_VERSION_ZSTD) != 0;
  return false;
}

// Whether every coding the response head names can be decoded. A misconfigured server
// (`Content-Encoding: UTF-8` is common) must not cost the user the response.
bool decodable_head(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = std::string_view(line).substr(0, colon);
    if (!text::equals_ignore_ascii_case(text::trim(name), "content-encoding")) continue;
    std::string_view rest = std::string_view(line).substr(colon + 1);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto coding = text::trim(rest.substr(0, comma));
      if (!coding.empty() && !decodable(coding)) return false;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return true;
}

Transfer::~Transfer() {
  if (easy) Transport::instance().recycle(easy);
  if (header_list) curl_slist_free_all(header_list);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // After the final head only trailers come: they are no headers and set no cookies.
  if (t->head_done) return size * count;
  if (line.starts_with("HTTP/")) {  // a new response head: an earlier 1xx one is forgotten
    t->lines.clear();
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 || status == 101) {
      t->status = status;
      t->head_done = true;
      // libcurl reads this switch when the body arrives, which is after this call; with a
      // coding it cannot decode, the body is kept as received instead of failing the send.
      if (!decodable_head(t->lines)) curl_easy_setopt(t->easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    return size * count;
  }
  t->lines.emplace_back(line);
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->data.size() + size * count > t->max_body) {
    t->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->data.append(data, size * count);
  return size * count;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Headers parse_headers(const std::vector<std::string>& lines) {
  Headers pairs;
  for (const auto& raw : lines) {
    std::string_view line = raw;
    if ((line.starts_with(' ') || line.starts_with('\t')) && !pairs.empty()) {
      pairs.back().second += " " + std::string(trim_ows(line));  // an obsolete folded line
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    pairs.emplace_back(text::ascii_lower(trim_ows(line.substr(0, colon))),
                       std::string(trim_ows(line.substr(colon + 1))));
  }
  for (auto& pair : pairs) pair.second = text::lossy_utf8(pair.second);
  return grouped(std::move(pairs));
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return text::equals_ignore_ascii_case(h.first, name);
  });
}

// libcurl's sentences start with a capital ("Couldn't connect"), which reads oddly after a
// colon; a first word with another capital in it is a name ("OpenSSL/3.0", "SSL") and keeps
// its case.
std::string lower_first(std::string text) {
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return text;
  const auto word_end = std::min(text.find_first_of(" :"), text.size());
  for (std::size_t i = 1; i < word_end; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') return text;
  }
  text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// libcurl reads only the lower-case `http_proxy` (upper case can be set by a CGI server from
// a request's Proxy header); Kestov is never run as CGI, so `HTTP_PROXY` counts as well when
// `http_proxy` is not set. The other variables libcurl already reads in both cases.
const char* upper_case_http_proxy(const url::Url& target) {
  if (target.scheme != "http" || std::getenv("http_proxy") != nullptr) return nullptr;
  const char* value = std::getenv("HTTP_PROXY");
  return value != nullptr && *value != '\0' ? value : nullptr;
}

struct Hop {
  const Client& client;
  const url::Url& url;
  const std::string& method;
  const std::optional<std::string>& body;
  const Headers& headers;
  std::optional<std::chrono::milliseconds> remaining;
};

std::unique_ptr<Transfer> make_transfer(const Hop& hop) {
  auto t = std::make_unique<Transfer>();
  t->max_body = std::min(hop.client.max_body, kMaxBodyBytes);
  CURL* e = t->easy = Transport::instance().easy_handle();
  url::Url target = hop.url;
  target.fragment.reset();  // a fragment never goes on the wire
  t->url = target.href();
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_SHARE, Transport::instance().share());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error.data());
  curl_easy_setopt(e, CURLOPT_USERAGENT, hop.client.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, br");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(hop.remaining ? std::max<std::int64_t>(1, hop.remaining->count())
                                                   : 0));
  if (hop.client.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (hop.client.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, hop.client.proxy->c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, network::kNoProxy.data());
  } else if (auto variable = upper_case_http_proxy(target)) {
    curl_easy_setopt(e, CURLOPT_PROXY, variable);  // NO_PROXY still applies, as libcurl reads it
  }
  if (hop.client.identity) {
    t->identity = {const_cast<char*>(hop.client.identity->data()), hop.client.identity->size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &t->identity);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &t->identity);
  }

  const auto& method = hop.method;
  const bool empty_body_method = method == "POST" || method == "PUT" || method == "PATCH";
  t->body = hop.body;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t->body || empty_body_method) {
    if (!t->body) t->body.emplace();  // "content-length: 0", as browsers send it
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const auto& [name, value] : hop.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // libcurl would add a form content type to every body and wait for 100-continue on large
  // ones; neither is what the user wrote.
  if (t->body && !has_header(hop.headers, "content-type")) {
    t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  }
  if (!has_header(hop.headers, "expect")) {
    t->header_list = curl_slist_append(t->header_list, "Expect:");
  }
  if (hop.client.jar && !has_header(hop.headers, "cookie")) {
    if (auto cookie = hop.client.jar->cookies(hop.url)) {
      t->header_list = curl_slist_append(t->header_list, ("Cookie: " + *cookie).c_str());
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

// Runs one transfer on the worker thread; resumes on the awaiting coroutine's executor. A
// cancellation (a time limit raced with `||`, say) ends the transfer at once.
template <class Token>
auto async_perform(Transfer& transfer, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&transfer](auto handler) {
        auto& transport = Transport::instance();
        transfer.id = transport.next_id();
        Worker& worker = transport.pick();
        auto executor = asio::get_associated_executor(handler, asio::system_executor());
        // Keeps the awaiting side's context from running out of work while the transfer runs.
        auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&worker, id = transfer.id](asio::cancellation_type) {
            worker.cancel(id);
          });
        }
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Once posted, the handler may end the awaiting side's context at once, so the worker
        // thread keeps nothing that points into it: the tracked executor and the handler move
        // into the posted function, and only an untracked executor copy is left to drop here.
        transfer.done = [executor, work = std::move(work), shared = std::move(shared),
                         slot]() mutable {
          // The slot is cleared on the executor that emits into it, before the handler runs.
          asio::post(executor, [work = std::move(work), shared = std::move(shared),
                                slot]() mutable {
            if (slot.is_connected()) slot.clear();
            (*shared)();
          });
        };
        worker.submit(&transfer);
      },
      token);
}

bool ssl_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR: case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM: case CURLE_SSL_CIPHER: case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: case CURLE_SSL_CLIENTCERT: case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

Failure failure_of(const Transfer& t) {
  Failure failure{t.head_done ? Failure::Kind::Body : Failure::Kind::Send, {}};
  if (t.cancelled) {
    failure.causes.push_back("operation was cancelled");
    return failure;
  }
  if (t.too_large) {
    failure.causes.push_back(t.max_body == kMaxBodyBytes
                                 ? std::string("the response body is larger than 1 GB")
                                 : fmt::format("the response body is larger than {} bytes",
                                               t.max_body));
    return failure;
  }
  if (t.code == CURLE_BAD_CONTENT_ENCODING) failure.kind = Failure::Kind::Decode;
  if (t.code == CURLE_OPERATION_TIMEDOUT) {
    failure.causes.push_back("operation timed out");
    return failure;
  }
  failure.causes.push_back(lower_first(curl_easy_strerror(t.code)));
  const bool connecting = t.code == CURLE_COULDNT_CONNECT || t.code == CURLE_SEND_ERROR ||
                          t.code == CURLE_RECV_ERROR;
  if (connecting && t.os_errno != 0) {
    failure.causes.push_back(
        Error::io(std::error_code(static_cast<int>(t.os_errno), std::system_category()))
            .payload());
    return failure;
  }
  // libcurl's own detail says what TLS or decoding disliked; it is kept when it names no URL.
  const std::string detail(t.error.data());
  const bool useful = ssl_failure(t.code) || t.code == CURLE_BAD_CONTENT_ENCODING;
  if (useful && !detail.empty() && detail.find("://") == std::string::npos) {
    failure.causes.push_back(lower_first(std::string(trim_ows(detail))));
  }
  return failure;
}

bool redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> first(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> all(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

// Framing is the transport's job: a hand-written Content-Length that disagrees with the body
// would leave bytes on a reused connection for the next request to read as its answer.
// A matching one and any Transfer-Encoding are left out, since libcurl frames the body itself.
Result<void> drop_framing(Headers& headers, const std::optional<std::string>& body) {
  const std::size_t size = body ? body->size() : 0;
  for (const auto& [name, value] : headers) {
    if (!text::equals_ignore_ascii_case(name, "content-length")) continue;
    const auto said = text::trim(value);
    if (said == std::to_string(size)) continue;
    return fail(from({Failure::Kind::Builder,
                      {fmt::format("the Content-Length header says {} bytes but the body has "
                                   "{}: remove the header, the length is taken from the body",
                                   said, size)}}));
  }
  std::erase_if(headers, [](const auto& h) {
    return text::equals_ignore_ascii_case(h.first, "content-length") ||
           text::equals_ignore_ascii_case(h.first, "transfer-encoding");
  });
  return {};
}

void drop(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) {
      return text::equals_ignore_ascii_case(h.first, n);
    });
  });
}

}  // namespace

asio::awaitable<Result<Response>> send_with(Prepared prepared) {
  const auto start = Clock::now();
  auto parsed = url::parse(prepared.address);
  if (!parsed) co_return fail(from({Failure::Kind::Builder, {parsed.error().payload()}}));
  url::Url current = std::move(*parsed);
  if (current.scheme != "http" && current.scheme != "https") {
    co_return fail(from({Failure::Kind::Builder, {"URL scheme is not allowed"}}));
  }
  for (const auto& [name, value] : prepared.headers) {
    auto checked = check_header(name, value);
    if (!checked) co_return fail(std::move(checked).error());
  }
  const Client& client = prepared.client;
  std::string method = std::move(prepared.method);
  std::optional<std::string> body = std::move(prepared.body);
  Headers headers = std::move(prepared.headers);
  if (auto framed = drop_framing(headers, body); !framed) co_return fail(std::move(framed).error());
  for (int redirects = 0;; ++redirects) {
    std::optional<std::chrono::milliseconds> remaining;
    if (client.timeout) {
      remaining = *client.timeout -
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (remaining->count() <= 0) {
        co_return fail(from({Failure::Kind::Send, {"operation timed out"}}));
      }
    }
    auto transfer = make_transfer({client, current, method, body, headers, remaining});
    co_await async_perform(*transfer, asio::use_awaitable);
    const Headers received = parse_headers(transfer->lines);
    if (transfer->head_done && client.jar) {
      client.jar->set_cookies(all(received, "set-cookie"), current);
    }
    if (transfer->code != CURLE_OK) {
      Failure failure = failure_of(*transfer);
      if (failure.kind == Failure::Kind::Body && transfer->code == CURLE_OPERATION_TIMEDOUT &&
          headers_say_stream(received)) {
        co_return fail(Error::message(
            "this is a live event stream: add the header `Accept: text/event-stream` to read it "
            "as it arrives"));
      }
      co_return fail(from(failure));
    }
    const auto status = static_cast<std::uint16_t>(transfer->status);
    const auto location = first(received, "location");
    if (client.follow_redirects && redirect_status(status) && location) {
      auto next = url::parse(*location, &current);
      if (next) {
        if (next->scheme != "http" && next->scheme != "https") {
          co_return fail(from({Failure::Kind::Redirect, {"URL scheme is not allowed"}}));
        }
        if (redirects >= kMaxRedirects) {
          co_return fail(from({Failure::Kind::Redirect, {"too many redirects"}}));
        }
        const bool to_get = (status == 303 && method != "HEAD") ||
                            ((status == 301 || status == 302) && method == "POST");
        if (to_get) {
          method = "GET";
          body.reset();
          drop(headers, {"content-type", "content-length", "content-encoding",
                         "transfer-encoding"});
        }
        // Credentials the user set belong to the origin they were written for.
        const bool leaves = next->origin() != current.origin() ||
                            (current.scheme == "https" && next->scheme == "http");
        if (leaves) {
          drop(headers, {"authorization", "cookie", "proxy-authorization"});
          if (prepared.auth_header) drop(headers, {*prepared.auth_header});
        }
        current = std::move(*next);
        continue;
      }
    }
    Response response;
    response.status = status;
    response.status_text = std::string(reason_phrase(status));
    response.headers = received;
    response.size_bytes = transfer->data.size();
    response.body = text::lossy_utf8(transfer->data);
    response.time_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    co_return response;
  }
}

}  // namespace kestov::http

/*
 * Runs HTTP transfers over libcurl, each with an easy handle driven through a multi handle of its
 * own. perform() drives one on the caller's thread and returns its result, while openStream()
 * drives one on a new thread and hands headers, chunks and the ending to the delegate queue. While
 * run() drives a transfer, libcurl calls back into it, and those callbacks fill the fields from
 * which run() builds its answer. Another thread may only cancel, through an atomic flag and a
 * mutex over the multi handle. Threads of ended streams are joined by a later openStream() or by
 * the destructor.
 */
#include "platform/linux/CurlHttpClient.h"

#include "base/dispatch/ThreadStart.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace qm::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

void initCurlOnce() {
  // libcurl's global set-up has to come before its handles are used; call_once also holds back a
  // second client being built at the same moment until it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool endsLine(const std::string &text) {
  // The length of 3 keeps the NUL in the set; without it the string would stop after "\n". A NUL
  // matters because the checked text later goes to libcurl through c_str(), which would cut it
  // there.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Sorts libcurl's codes into the kinds callers act on. timedOut covers both the connect and the
// idle limit, since libcurl reports the same code for them; the total limit is kept by run() and
// has its own kind.
HttpError::Kind kindOf(CURLcode code) {
  switch (code) {
  case CURLE_URL_MALFORMAT:
  case CURLE_UNSUPPORTED_PROTOCOL:
    return HttpError::Kind::invalidURL;
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_CONNECT:
    return HttpError::Kind::cannotConnect;
  case CURLE_OPERATION_TIMEDOUT:
    return HttpError::Kind::timedOut;
  case CURLE_GOT_NOTHING:
  case CURLE_RECV_ERROR:
  case CURLE_SEND_ERROR:
  case CURLE_PARTIAL_FILE:
  case CURLE_HTTP2:
  case CURLE_HTTP2_STREAM:
    return HttpError::Kind::connectionLost;
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_INVALIDCERTSTATUS:
    return HttpError::Kind::tlsFailure;
  case CURLE_ABORTED_BY_CALLBACK:
    return HttpError::Kind::cancelled;
  default:
    return HttpError::Kind::other;
  }
}

// One transfer: the easy handle, what it received and how it ended. Driven on
// one thread by run(); cancel() may come from another.
class Transfer {
public:
  // Streaming callbacks are run on the transfer's thread.
  std::function<void(int, HttpHeaders)> onHeaders;
  std::function<void(std::string)> onChunk;

  explicit Transfer(const HttpRequest &request) : request_(request) {}

  // The easy handle leaves the multi handle before either is freed, and the header list goes last
  // because the easy handle refers to it. Members may still be null when setUp() ended early.
  ~Transfer() {
    std::lock_guard lock(multiMutex_);
    if (multi_ != nullptr) {
      if (easy_ != nullptr) {
        curl_multi_remove_handle(multi_, easy_);
      }
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    if (easy_ != nullptr) {
      curl_easy_cleanup(easy_);
    }
    if (headerList_ != nullptr) {
      curl_slist_free_all(headerList_);
    }
  }

  Transfer(const Transfer &) = delete;
  Transfer &operator=(const Transfer &) = delete;

  void cancel() {
    // The flag is set before the wake-up, so a poll that ends finds it. If there is no multi
    // handle yet, run() meets the flag after its first perform.
    cancelled_ = true;
    std::lock_guard lock(multiMutex_);
    if (multi_ != nullptr) {
      curl_multi_wakeup(multi_);
    }
  }

  // Runs to the end; the result is the answer or why there is none.
  HttpResult run() {
    if (auto error = setUp()) {
      return *error;
    }
    const auto started = SteadyClock::now();
    const bool hasTotal = request_.totalTimeoutSeconds > 0;
    // Without a total limit this equals the start and is not consulted.
    const auto deadline =
        started + std::chrono::duration_cast<SteadyClock::duration>(
                      std::chrono::duration<double>(hasTotal ? request_.totalTimeoutSeconds : 0));
    CURLcode result = CURLE_OK;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        return HttpError{HttpError::Kind::other, "transfer failed"};
      }
      // No running transfer means this one has ended, well or badly; its code comes from the
      // message queue, as curl_multi_perform reports only trouble with the multi handle itself.
      if (running == 0) {
        int queued = 0;
        CURLMsg *message = curl_multi_info_read(multi_, &queued);
        result =
            message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_OK;
        break;
      }
      if (cancelled_) {
        return HttpError{HttpError::Kind::cancelled, "cancelled"};
      }
      std::optional<std::chrono::milliseconds> left;
      if (hasTotal) {
        const auto now = SteadyClock::now();
        if (now >= deadline) {
          return HttpError{HttpError::Kind::totalTimeout, "the request's time limit passed"};
        }
        // Cutting to milliseconds loses a fraction, which pollWaitMilliseconds() makes up for by
        // adding one.
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      }
      curl_multi_poll(multi_, nullptr, 0, CurlHttpClient::pollWaitMilliseconds(left), nullptr);
    }
    // Checked ahead of the result code: a callback that stops the transfer makes libcurl report a
    // write error, and kindOf() would turn that into other. The same holds for the cancelled flag
    // below.
    if (tooLarge_) {
      return HttpError{HttpError::Kind::tooLarge, "answer body over the size limit"};
    }
    if (cancelled_) {
      return HttpError{HttpError::Kind::cancelled, "cancelled"};
    }
    if (result != CURLE_OK) {
      // libcurl does not fill the buffer for every failure, hence the general text for the code as
      // a fallback.
      std::string message = errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(result);
      return HttpError{kindOf(result), std::move(message)};
    }
    return HttpResponse{status_, std::move(headers_), std::move(body_)};
  }

private:
  std::optional<HttpError> setUp() {
    // A line end inside a name or value would start a further header line, and a colon in a name
    // would move the point where the value begins. All this is refused before a handle is made.
    for (const auto &[name, value] : request_.headers) {
      if (name.empty() || endsLine(name) || endsLine(value) ||
          name.find(':') != std::string::npos) {
        return HttpError{HttpError::Kind::invalidRequest, "header not fit for one line"};
      }
    }
    if (endsLine(request_.method) || request_.method.empty()) {
      return HttpError{HttpError::Kind::invalidRequest, "bad method"};
    }
    easy_ = curl_easy_init();
    {
      // cancel() may already be reading it from another thread.
      std::lock_guard lock(multiMutex_);
      multi_ = curl_multi_init();
    }
    if (easy_ == nullptr || multi_ == nullptr) {
      return HttpError{HttpError::Kind::other, "out of transfer handles"};
    }
    errorBuffer_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
    if (curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str()) != CURLE_OK) {
      return HttpError{HttpError::Kind::invalidURL, "URL refused"};
    }
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which do not go together with transfers
    // on several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Loopback never goes through a proxy from the environment.
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    if (request_.connectTimeoutSeconds > 0) {
      // Rounded up, so that 0.0004 seconds becomes 1 ms and not 0, which libcurl takes as a wish
      // for its default.
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::ceil(request_.connectTimeoutSeconds * 1000)));
    }
    if (request_.idleTimeoutSeconds > 0) {
      // Fewer than 1 byte a second for this long ends the transfer as timed out. libcurl counts
      // whole seconds here, so 1.2 becomes 2.
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME,
                       std::max(1L, static_cast<long>(std::ceil(request_.idleTimeoutSeconds))));
    }

    if (request_.method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (request_.method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    } else if (request_.method == "HEAD") {
      // Tells libcurl not to expect a body; with HEAD as a mere custom method name it would wait
      // for one.
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
    // A POST without a body still sets an empty one, since libcurl would otherwise ask its read
    // callback for the data.
    if (request_.body || request_.method == "POST") {
      const std::string &body = request_.body ? *request_.body : std::string();
      // The size must be set before the copy: libcurl then takes that many bytes, NULs included,
      // instead of measuring up to the first NUL. It has to copy because `body` ends with this
      // block.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }

    for (const auto &[name, value] : request_.headers) {
      appendHeader(name + ": " + value);
    }
    // No waiting for "100 Continue" before a body.
    appendHeader("Expect:");
    // Without this libcurl labels an empty POST as a form.
    if (!request_.body) {
      appendHeader("Content-Type:");
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);

    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, easy_);
    return std::nullopt;
  }

  void appendHeader(const std::string &line) {
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }

  // libcurl hands over one whole header line at a time, the status line and the closing blank line
  // included.
  static size_t headerCallback(char *data, size_t size, size_t count, void *self) {
    auto &transfer = *static_cast<Transfer *>(self);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response begins (after an interim 1xx one): start over.
      transfer.headers_.clear();
      transfer.headersDone_ = false;
      const auto space = line.find(' ');
      // Takes the three characters after the first space: "HTTP/1.1 204 No Content" gives 204.
      // Without a space the status is 0, and such headers are not announced.
      transfer.status_ = space == std::string_view::npos
                             ? 0
                             : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if (trim(line).empty()) {
      // An interim 1xx answer ends in a blank line too but is not announced. The flag keeps a
      // blank line after trailers from announcing the same response twice.
      if (transfer.status_ >= 200 && !transfer.headersDone_) {
        transfer.headersDone_ = true;
        if (transfer.onHeaders) {
          transfer.onHeaders(transfer.status_, transfer.headers_);
        }
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      transfer.headers_.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    // Any count other than the one given makes libcurl abort the transfer.
    return transfer.cancelled_ ? 0 : size * count;
  }

  static size_t writeCallback(char *data, size_t size, size_t count, void *self) {
    auto &transfer = *static_cast<Transfer *>(self);
    const size_t length = size * count;
    if (transfer.cancelled_) {
      return 0;
    }
    // A stream's chunks are passed on and not kept, so the body limit applies only to answers
    // gathered in memory.
    if (transfer.onChunk) {
      transfer.onChunk(std::string(data, length));
      return length;
    }
    // Tested before appending, so body_ never grows past the limit; a body of exactly maxBodyBytes
    // is accepted.
    if (transfer.body_.size() + length > transfer.request_.maxBodyBytes) {
      transfer.tooLarge_ = true;
      return 0;
    }
    transfer.body_.append(data, length);
    return length;
  }

  HttpRequest request_;
  CURL *easy_ = nullptr;
  // Guards multi_ between cancel() and the places that set or free it. run() reads the pointer
  // without the lock because only its own thread sets it.
  std::mutex multiMutex_;
  CURLM *multi_ = nullptr;
  curl_slist *headerList_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::atomic<bool> cancelled_{false};
  int status_ = 0;
  HttpHeaders headers_;
  bool headersDone_ = false;
  std::string body_;
  bool tooLarge_ = false;
};

} // namespace

// Shared by the caller, the stream's thread and the client's list, so the transfer lives until the
// last of them lets go.
struct CurlHttpClient::StreamState final : HttpStream {
  explicit StreamState(const HttpRequest &request) : transfer(request) {}
  void cancel() override { transfer.cancel(); }

  Transfer transfer;
  std::atomic<bool> finished{false};
};

CurlHttpClient::CurlHttpClient() { initCurlOnce(); }

CurlHttpClient::~CurlHttpClient() {
  std::vector<Running> streams;
  {
    std::lock_guard lock(mutex_);
    streams = std::move(streams_);
  }
  // All streams are cancelled before the first join, so they wind down side by side. The list was
  // moved out first, so the mutex is not held while waiting.
  for (auto &stream : streams) {
    stream.state->cancel();
  }
  for (auto &stream : streams) {
    stream.thread.join();
  }
}

int CurlHttpClient::pollWaitMilliseconds(std::optional<std::chrono::milliseconds> untilDeadline) {
  // libcurl shortens the wait to its own next timer (connect time-out, low
  // speed), and cancel() wakes the poll, so only the request's own deadline
  // needs a bound here: an open stream with nothing to read sleeps instead of
  // waking every second.
  constexpr long long kUnboundedMs = 60'000;
  if (!untilDeadline) {
    return static_cast<int>(kUnboundedMs);
  }
  // The added millisecond covers the fraction cut off earlier: 249.6 ms left arrives as 249 and
  // waits 250, not waking just short of the deadline. The lower bound of 1 keeps the loop from
  // spinning.
  return static_cast<int>(std::clamp<long long>(untilDeadline->count() + 1, 1, kUnboundedMs));
}

std::shared_ptr<CurlHttpClient> CurlHttpClient::shared() {
  // The heap-held pointer is left alone at exit, so no stream is joined during static destruction.
  static auto *client = new std::shared_ptr<CurlHttpClient>(std::make_shared<CurlHttpClient>());
  return *client;
}

HttpResult CurlHttpClient::perform(const HttpRequest &request) {
  Transfer transfer(request);
  return transfer.run();
}

std::shared_ptr<HttpStream>
CurlHttpClient::openStream(const HttpRequest &request, HttpStreamHandlers handlers,
                           std::shared_ptr<dispatch::SerialQueue> delegateQueue) {
  reapFinished();
  auto state = std::make_shared<StreamState>(request);
  // Queued blocks may run after the stream's thread has ended, so they share ownership of the
  // handlers. Headers, chunks and the ending are queued from that one thread onto one serial queue
  // and so arrive in order.
  auto shared = std::make_shared<HttpStreamHandlers>(std::move(handlers));
  state->transfer.onHeaders = [shared, delegateQueue](int status, HttpHeaders headers) {
    delegateQueue->async([shared, status, headers = std::move(headers)]() mutable {
      if (shared->onResponse) {
        shared->onResponse(status, std::move(headers));
      }
    });
  };
  state->transfer.onChunk = [shared, delegateQueue](std::string chunk) {
    delegateQueue->async([shared, chunk = std::move(chunk)]() mutable {
      if (shared->onData) {
        shared->onData(std::move(chunk));
      }
    });
  };
  const auto complete = [shared, delegateQueue](std::optional<HttpError> error) {
    delegateQueue->async([shared, error = std::move(error)] {
      if (shared->onComplete) {
        shared->onComplete(error);
      }
    });
  };
  auto thread = dispatch::threads::start([state, complete] {
    HttpResult result = state->transfer.run();
    std::optional<HttpError> error;
    if (auto *failure = std::get_if<HttpError>(&result)) {
      error = *failure;
    }
    complete(error);
    // Set last, after the ending is queued, so whoever sees it and joins waits only for the thread
    // to return.
    state->finished = true;
  });
  if (!thread) {
    // The stream fails at once; its owner retries it as it retries any
    // stream it lost.
    complete(HttpError{HttpError::Kind::other, "no thread for the stream"});
    // The state is not put in streams_, as there is no thread to join.
    state->finished = true;
    return state;
  }
  std::lock_guard lock(mutex_);
  streams_.push_back(Running{state, std::move(*thread)});
  return state;
}

void CurlHttpClient::reapFinished() {
  std::vector<Running> done;
  {
    std::lock_guard lock(mutex_);
    // Streams still running keep their order at the front; the ended ones are moved out and joined
    // after the mutex is released.
    auto split =
        std::stable_partition(streams_.begin(), streams_.end(),
                              [](const Running &running) { return !running.state->finished; });
    std::move(split, streams_.end(), std::back_inserter(done));
    streams_.erase(split, streams_.end());
  }
  for (auto &running : done) {
    running.thread.join();
  }
}

} // namespace qm::platform

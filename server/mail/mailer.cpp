/*
 * Delivers validation codes in two ways: by writing them to a log sink, or by queuing them for a
 * worker thread that sends each one as its own SMTP message through libcurl. sendCode only appends
 * to a bounded queue under the mutex and wakes the worker. The worker takes one mail at a time,
 * composes it with the current time and uploads it. The destructor sets the stop flag and joins
 * the worker.
 */
#include "mail/mailer.h"

#include <curl/curl.h>

#include <cstring>
#include <ctime>

#include "util/crypto.h"
#include "util/text.h"

namespace tavrello::server {

void LogMailer::sendCode(const CodeMail& mail) {
  // Without a sink the code is dropped silently.
  if (sink_) sink_("mail: to=" + mail.username + " code=" + mail.code);
}

std::string composeCodeMail(const SmtpSettings& settings, const CodeMail& mail, std::int64_t nowMs) {
  // The Date header uses UTC from the clock in milliseconds, truncated to whole seconds.
  std::time_t t = static_cast<std::time_t>(nowMs / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::string domain = "tavrello.local";
  // The Message-ID domain is whatever follows the first '@' of the sender. A sender without '@'
  // keeps the fixed fallback.
  if (auto at = settings.from.find('@'); at != std::string::npos) domain = settings.from.substr(at + 1);
  std::string msg;
  msg += "Date: " + std::string(date) + "\r\n";
  msg += "From: Tavrello <" + settings.from + ">\r\n";
  msg += "To: <" + mail.email + ">\r\n";
  // Twelve random bytes give a 24-hex-character unique part.
  msg += "Message-ID: <" + crypto::toHex(crypto::randomBytes(12)) + "@" + domain + ">\r\n";
  msg += "Subject: Your Tavrello validation code\r\n";
  msg += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  msg += "Hello " + mail.username + ",\r\n\r\n";
  msg += "Your Tavrello validation code is " + mail.code + ".\r\n";
  msg += "It is valid for 10 minutes. If you did not ask for it, ignore this message.\r\n";
  return msg;
}

SmtpMailer::SmtpMailer(SmtpSettings settings, Logger& log) : settings_(std::move(settings)), log_(log) {
  // libcurl's global setup runs before the worker thread can call any libcurl function.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  worker_ = std::thread([this] { run(); });
}

SmtpMailer::~SmtpMailer() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock so the worker's wait predicate cannot miss it.
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void SmtpMailer::sendCode(const CodeMail& mail) {
  {
    std::lock_guard lock(mutex_);
    // At 1000 queued mails, new ones are logged and dropped rather than growing the queue without
    // bound.
    if (queue_.size() >= 1000) {
      log_.line("mail: queue full, dropping mail to " + mail.username);
      return;
    }
    queue_.push_back(mail);
  }
  wake_.notify_one();
}

void SmtpMailer::run() {
  for (;;) {
    CodeMail mail;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping is checked before the queue, so mails still queued at shutdown are not sent.
      if (stopping_) return;
      mail = std::move(queue_.front());
      queue_.pop_front();
    }
    // Failures are logged inside deliver(), so only successes are logged here.
    if (deliver(mail)) log_.line("mail: sent code to " + mail.username);
  }
}

namespace {
struct Upload {
  const std::string* text;
  std::size_t offset = 0;
};

// Copies at most size*count bytes from where the last call stopped. Returning 0 once everything is
// sent tells libcurl the upload is complete.
std::size_t readChunk(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, up->text->size() - up->offset);
  std::memcpy(buffer, up->text->data() + up->offset, n);
  up->offset += n;
  return n;
}
}  // namespace

bool SmtpMailer::deliver(const CodeMail& mail) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  // The message is composed at send time, so its Date reflects when the worker picked it up.
  std::string body = composeCodeMail(settings_, mail, systemClock()());
  Upload up{&body};
  std::string from = "<" + settings_.from + ">";
  std::string to = "<" + mail.email + ">";
  curl_slist* rcpt = curl_slist_append(nullptr, to.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, settings_.url.c_str());
  if (!settings_.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.password.c_str());
  }
  // Codes never cross the network in the clear.
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readChunk);
  curl_easy_setopt(curl, CURLOPT_READDATA, &up);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Keeps libcurl from using signals for timeouts, since this runs on a worker thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    log_.line("mail: sending to " + mail.username + " failed: " + curl_easy_strerror(rc));
    return false;
  }
  return true;
}

}  // namespace tavrello::server

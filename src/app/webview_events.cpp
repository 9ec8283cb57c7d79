// The event stream: the ordered log of what the host sends the page, kept for streams that
// reconnect, and the server-sent-events answer that delivers it.
#include <fmt/format.h>

#include <charconv>

#include "app/webview.h"

namespace trovane {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kKeptEvents = 10000;  // for streams that reconnect with Last-Event-ID

}  // namespace

void WebView::appendEvent(std::string data, std::string event) {
  {
    std::lock_guard lock(emu_);
    std::string msg = fmt::format("id: {}\n", nextSeq_++);
    if (!event.empty()) msg += fmt::format("event: {}\n", event);
    msg += fmt::format("data: {}\n\n", data);
    events_.push_back(std::move(msg));
    while (events_.size() > kKeptEvents) {
      events_.pop_front();
      ++firstSeq_;
    }
  }
  ecv_.notify_all();
}

void WebView::endStreams() {
  {
    std::lock_guard lock(emu_);
    closing_ = true;
  }
  ecv_.notify_all();
}

httpd::Response WebView::handleEvents(const httpd::Request& req) {
  // The stream's place in the log is taken now, before the page learns that it is open, so
  // nothing the host sends after that can be missed.
  uint64_t cursor;
  {
    std::lock_guard lock(emu_);
    cursor = nextSeq_;
    // A stream that reconnects goes on after the last event it got; a new one starts where its
    // page says.
    auto number = [](std::string_view text) -> std::optional<uint64_t> {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return {};
      return n;
    };
    auto last = number(req.header("last-event-id"));
    std::string_view query = req.query;
    auto from = query.starts_with("from=") ? number(query.substr(5)) : std::nullopt;
    if (last && *last < nextSeq_)
      cursor = std::max(*last + 1, firstSeq_);
    else if (from && *from <= nextSeq_)
      cursor = std::max(*from, firstSeq_);
    // A page that connects after the end still learns that it should close.
    if (closeSeq_) cursor = std::min(cursor, *closeSeq_);
    ++liveStreams_;
    everConnected_ = true;
  }
  // Counts the stream as gone however the response ends, also when it never starts.
  struct Live {
    WebView* w;
    ~Live() {
      {
        std::lock_guard lock(w->emu_);
        if (--w->liveStreams_ == 0) w->streamsGoneAt_ = Clock::now();
      }
      w->ecv_.notify_all();
    }
  };
  auto live = std::shared_ptr<Live>(new Live{this});

  httpd::Response r;
  r.contentType = "text/event-stream; charset=utf-8";
  r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  r.stream = [this, cursor, live](httpd::Exchange& s) mutable {
    if (!s.write("retry: 1000\n\n")) return;
    for (;;) {
      std::string out;
      bool closing = false, finished = false;
      {
        std::unique_lock lock(emu_);
        ecv_.wait_for(lock, 1s, [&] { return nextSeq_ > cursor || closing_; });
        cursor = std::max(cursor, firstSeq_);
        for (uint64_t seq = cursor; seq < nextSeq_; ++seq) out += events_[seq - firstSeq_];
        cursor = nextSeq_;
        closing = closing_;
        finished = closeSeq_ && cursor > *closeSeq_;
      }
      if (!out.empty()) {
        if (!s.write(out) || finished) return;
      } else if (closing) {
        return;
      } else if (!s.write(": ping\n\n")) {  // finds a page that has gone away
        return;
      }
    }
  };
  return r;
}

}  // namespace trovane

// The writer thread behind queue(), and the ways out of the process that wait for it.
#include "log/log.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <utility>
#include <vector>


namespace wsc::log {

namespace {

struct Entry {
  int fd;
  std::string text;
};

// The queue between the threads that log and the one thread that writes.
class Writer {
 public:
  void queue(int fd, std::string text) {
    std::unique_lock lock(mu_);
    if (!startThread()) {
      lock.unlock();
      writeAll(fd, text);  // no thread to hand it to: written here, as the only way left
      return;
    }
    // Once a line has been dropped, later ones are dropped too until the writer takes the
    // queue, so that the line that tells of the loss stands where the loss was.
    if (lost_ > 0 || queuedBytes_ + text.size() > queuedBytesLimit) {
      ++lost_;
      work_.notify_one();  // a line beyond the bound on its own still gets its count told
      return;
    }
    const std::size_t size = text.size();
    pending_.push_back({fd, std::move(text)});
    queuedBytes_ += size;
    ++queued_;
    work_.notify_one();
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!started_) return true;
    const std::uint64_t target = queued_;
    return written_.wait_for(lock, limit, [&] { return writtenUpTo_ >= target; });
  }

 private:
  static void* run(void* self) {
    static_cast<Writer*>(self)->loop();
    return nullptr;
  }

  // Started with the first line and never stopped: the process ends with _exit, or at the
  // end of main while this thread sleeps.
  bool startThread() {
    if (started_) return true;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setstacksize(&attr, 256 * 1024);  // it only copies and writes
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);  // signals are for the other threads
    pthread_t thread;
    started_ = ::pthread_create(&thread, &attr, &Writer::run, this) == 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::pthread_attr_destroy(&attr);
    return started_;
  }

  // Consecutive lines for the same descriptor leave in one write; when there is no memory
  // to join them, each leaves on its own.
  static void writeBatch(const std::vector<Entry>& batch, std::string& out) {
    for (std::size_t i = 0; i < batch.size();) {
      const int fd = batch[i].fd;
      std::size_t end = i;
      while (end < batch.size() && batch[end].fd == fd) ++end;
      try {
        out.clear();
        for (std::size_t j = i; j < end; ++j) out.append(batch[j].text);
        writeAll(fd, out);
      } catch (const std::bad_alloc&) {
        for (std::size_t j = i; j < end; ++j) writeAll(fd, batch[j].text);
      }
      i = end;
    }
  }

  void loop() {
    std::vector<Entry> batch;
    std::string out;
    for (;;) {
      std::uint64_t lost, upTo;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return !pending_.empty() || lost_ > 0; });
        batch.swap(pending_);
        queuedBytes_ = 0;
        lost = std::exchange(lost_, 0);  // lines from now on are queued behind the count
        upTo = queued_;
      }
      writeBatch(batch, out);
      batch.clear();
      // The writes above went through, so the reader is back: the loss is told now, after
      // the lines that came before it.
      if (lost > 0) {
        char text[96];
        const int n = std::snprintf(text, sizeof text, "%llu log lines lost: the log was not being read\n",
                                    static_cast<unsigned long long>(lost));
        writeAll(1, std::string_view(text, static_cast<std::size_t>(n)));
      }
      if (out.capacity() > queuedBytesLimit / 4) std::string().swap(out);
      std::lock_guard lock(mu_);
      writtenUpTo_ = upTo;
      written_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, written_;
  std::vector<Entry> pending_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t lost_ = 0;         // lines dropped since the writer last took the queue
  std::uint64_t queued_ = 0;       // lines ever queued
  std::uint64_t writtenUpTo_ = 0;  // of those, how many have been written
  bool started_ = false;
};

// Made on first use and never destroyed: its thread may still be running at exit.
Writer& writer() {
  static Writer* w = new Writer;
  return *w;
}

constexpr std::chrono::milliseconds exitFlushLimit{2000};

std::string stamped(std::string_view message) {
  std::string out = stamp();
  out.append(message);
  if (out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace

void queue(int fd, std::string text) { writer().queue(fd, std::move(text)); }

bool flush(std::chrono::milliseconds limit) { return writer().flush(limit); }

void fatal(std::string_view message) {
  flush(exitFlushLimit);
  writeAll(2, stamped(message));
  ::_exit(1);
}

void exitAfterFlush(int status) {
  flush(exitFlushLimit);
  ::_exit(status);
}

void stampedError(std::string_view message) { queue(2, stamped(printable(message))); }

}  // namespace wsc::log

// Batch conversion: a fixed pool of threads takes the next file from a shared
// index; each file is converted exactly as it would be alone, so the outputs
// do not depend on the number of threads. Progress goes to standard error: a
// redrawn bar on a terminal, a line for each file otherwise.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "epsx.h"

namespace epsx {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds to whole seconds before splitting, so 59.6 becomes 60 and prints as "1:00", not "0:60";
// 3725 prints as "1:02:05". Negative input counts as zero.
std::string Duration(double seconds) {
  if (seconds < 0) seconds = 0;
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// Shared by the workers and the waiting thread: mutex_ guards the counts and keeps messages and
// redraws of the bar from mixing.
class Reporter {
 public:
  Reporter(int64_t total, bool terminal) : total_(total), terminal_(terminal), start_(Clock::now()) {}

  void Finished(const BatchJob& job, const Failure& result, const std::string& note) {
    if (InterruptSignal() != 0) return;  // a job ended by the stop is no failure of its file
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (result.code != SUCCESS) ++failed_;
    std::string line;
    if (result.code != SUCCESS) {
      line = FailureLine(job.input, result);
    } else if (!terminal_) {
      line = "[" + std::to_string(done_) + "/" + std::to_string(total_) + "] " + Printable(job.input) +
             " -> " + Printable(job.output);
    }
    // On a terminal a plain success leaves the line empty and only moves the bar; a note then
    // stands alone, while elsewhere it follows the progress line on a line of its own.
    if (result.code == SUCCESS && !note.empty()) {
      line += (line.empty() ? "" : "\n") + ("epsx: " + Printable(job.input) + ": " + note);
    }
    if (terminal_) {
      // Return to the line's start and erase the bar, so the message takes its place and scrolls
      // up; the bar is drawn again below it.
      if (!line.empty()) std::fprintf(stderr, "\r\033[K%s\n", line.c_str());
      DrawLocked();
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  // Keeps the elapsed and remaining times moving while long files finish nothing.
  void Tick() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_) DrawLocked();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_) {
      DrawLocked();
      std::fputc('\n', stderr);
    }
    std::fprintf(stderr, "epsx: %lld converted, %lld failed, %s\n", static_cast<long long>(done_ - failed_),
                 static_cast<long long>(failed_), Duration(Elapsed()).c_str());
  }

  // Takes no lock: RunBatch calls it after joining the workers.
  int64_t failed() const { return failed_; }

 private:
  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  // The caller holds mutex_, which is not recursive, so locking it again here would hang.
  void DrawLocked() {
    constexpr int kWidth = 30;
    // 7 of 20 files give 7 * 30 / 20 = 10 cells; an empty batch shows a full bar instead of
    // dividing by zero.
    const int filled = total_ > 0 ? static_cast<int>(done_ * kWidth / total_) : kWidth;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    const double elapsed = Elapsed();
    // Wall time for each finished file times the files left: 4 of 10 done in 20 s leaves 6 * 5 =
    // 30 s. Threads working side by side are already in that average.
    const std::string left =
        done_ > 0 ? Duration(elapsed / static_cast<double>(done_) * static_cast<double>(total_ - done_))
                  : "?";
    std::fprintf(stderr, "\r\033[K[%s] %lld/%lld done, %lld failed, %s elapsed, %s left", bar.c_str(),
                 static_cast<long long>(done_), static_cast<long long>(total_),
                 static_cast<long long>(failed_), Duration(elapsed).c_str(), left.c_str());
    std::fflush(stderr);
  }

  std::mutex mutex_;
  const int64_t total_;
  const bool terminal_;
  const Clock::time_point start_;
  // Failed files count here too, so Close subtracts failed_ to get the converted ones.
  int64_t done_ = 0;
  int64_t failed_ = 0;
};

}  // namespace

int64_t RunBatch(std::vector<BatchJob>& work, const OutputSettings& settings, const KvHostOptions& options,
                 bool replace, int jobs) {
  Reporter reporter(static_cast<int64_t>(work.size()), ::isatty(STDERR_FILENO) == 1);
  std::atomic<size_t> next{0};
  std::atomic<int> running{0};
  std::mutex waitMutex;
  std::condition_variable allDone;

  const int threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(jobs), work.size()));
  OutputSettings each = settings;
  each.Alone = threads == 1;  // one file at a time: its writer may use the other cores
  auto worker = [&] {
    for (;;) {
      if (InterruptSignal() != 0) break;  // no new job once stopped
      const size_t i = next.fetch_add(1);
      if (i >= work.size()) break;
      BatchJob& job = work[i];
      std::string note;
      Failure result = job.early.code != SUCCESS ? job.early
                                                 : ConvertOne(job.input, job.output, each, options, replace, &note);
      reporter.Finished(job, result, note);
    }
    std::lock_guard<std::mutex> lock(waitMutex);
    if (--running == 0) allDone.notify_all();
  };

  // Many pictures: the renderers start (one a thread) and warm up now,
  // while the first files are opened; one file keeps to one Ghostscript.
  // Vector outputs run on renderers of their own codec.
  if (work.size() > 1 && !FormatIsVector(settings.Format)) KvHostExpectLoads(&options, threads);
  std::vector<std::thread> pool;
  running = threads;
  for (int t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::exception&) {
      // Fewer threads than asked: the ones there take the remaining files.
      std::lock_guard<std::mutex> lock(waitMutex);
      running -= threads - t;
      break;
    }
  }
  if (pool.empty()) {
    running = 1;
    worker();
  }
  {
    std::unique_lock<std::mutex> lock(waitMutex);
    while (running > 0) {
      allDone.wait_for(lock, std::chrono::milliseconds(250));
      if (running > 0) {
        lock.unlock();
        reporter.Tick();
        lock.lock();
      }
    }
  }
  for (auto& t : pool) t.join();
  ExitIfInterrupted();
  reporter.Close();
  return reporter.failed();
}

}  // namespace epsx

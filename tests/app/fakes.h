// Scripted stand-ins for the platform services, for tests of the core without a window.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notifier.h"
#include "platform/save_dialog.h"
#include "platform/url_opener.h"
#include "platform/web_host.h"

namespace vz::test {

struct FakeHost final : platform::WebHost {
  std::vector<std::string> ops;
  std::vector<std::string> emitted;
  bool window = true;
  util::Status create_window(const platform::WindowSpec&) override { return {}; }
  bool has_window(std::string_view l) const override { return window && l == "main"; }
  util::Status window_op(std::string_view l, platform::WindowOp op) override {
    if (!has_window(l)) return util::err("window not found");
    ops.push_back(std::to_string(int(op)));
    return {};
  }
  util::Result<nlohmann::json> window_query(std::string_view, std::string_view what) override {
    if (what == "is_maximized") return nlohmann::json(false);
    return util::err("not supported by this host: " + std::string(what));
  }
  util::Status emit(std::string_view l, std::string_view e, const nlohmann::json& p) override {
    emitted.push_back(std::string(l) + "|" + std::string(e) + "|" + p.dump());
    return {};
  }
  // The real host runs a job later on its loop, never inside the call: the fake queues it, from
  // any thread, and the test takes the loop's turn with run_main_jobs.
  void run_on_main(std::function<void()> fn) override {
    const std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(fn));
  }
  std::size_t queued_jobs() const {
    const std::lock_guard lock(jobs_mutex_);
    return jobs_.size();
  }
  // Runs the queued jobs in order, and those they queue in turn; how many ran.
  std::size_t run_main_jobs() {
    std::size_t ran = 0;
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        const std::lock_guard lock(jobs_mutex_);
        batch.swap(jobs_);
      }
      if (batch.empty()) return ran;
      for (auto& job : batch) {
        job();
        ++ran;
      }
    }
  }
  void run() override {}

 private:
  mutable std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
};

struct FakeNotifier final : platform::Notifier {
  std::string fail;  // non-empty: every show fails with it
  std::vector<std::string> shown;
  void show(const std::string& title, const std::string& body, Done done) override {
    if (!fail.empty()) return done(util::err(fail));
    shown.push_back(title + "/" + body);
    done({});
  }
};

struct FakeOpener final : platform::UrlOpener {
  std::vector<std::string> opened;
  util::Status open_url(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
};

}  // namespace vz::test

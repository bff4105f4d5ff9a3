/*
 * Runs the local studio server. It binds a loopback listener on the first free port among up to
 * twelve starting at the requested one, seeds the perf state with static CPU and memory figures
 * and starts a detached sampler thread, then prints the address and can open a browser. It then
 * accepts connections forever and gives each its own detached thread, or answers 503 when
 * connection_opened refuses it.
 */
#include "server/studio.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/cpu_counts.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "config/environment.h"
#include "config/usage.h"
#include "logx.h"
#include "server/connections.h"
#include "server/http.h"
#include "server/job.h"
#include "server/perf.h"
#include "server/routes.h"
#include "util/text.h"

namespace tsl {
namespace {

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

JsonValue static_perf_info() {
  JsonValue info = JsonValue::empty_object();
  // Both counts are of the processors this process may use, as the worker budget is.
  const platform::CpuCounts cpus = platform::allowed_cpus();
  // A zero thread count falls back to 4.
  info.set_u64("cores_logical", cpus.threads == 0 ? 4 : cpus.threads);
  // An unknown count is sent as an empty JsonValue, not zero.
  info.set("cores_physical", cpus.cores ? JsonValue(static_cast<uint64_t>(*cpus.cores)) : JsonValue());
  uint64_t total = platform::total_memory_bytes();
  info.set("ram_total", total > 0 ? JsonValue(total) : JsonValue());
  info.set("gpu_name", JsonValue());
  return info;
}

void open_browser(std::string address) {
  // The delay runs on its own detached thread, so the accept loop starts without waiting for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Without a graphical session there is no browser to show the page.
  if (!graphical_session()) return;
  (void)platform::open_with_desktop(address);
}

void start_connection(platform::Socket socket, uint16_t port) {
  const uint64_t id = connection_opened(socket);
  // An id of 0 means the connection was refused. This reply runs on the accept thread, so the
  // one-second send timeout keeps a slow client from holding up the accept loop.
  if (id == 0) {
    HttpResponse busy = error_response("too many connections", 503);
    platform::set_send_timeout(socket, 1000);
    platform::send_all(socket, response_head(busy, true) + busy.body);
    platform::close_after_reply(socket, 0);
    return;
  }
  try {
    std::thread([s = std::move(socket), port, id]() mutable {
      set_thread_name("connection");
      handle_connection(std::move(s), port, route_request, id);
      // Balances connection_opened once the handler returns.
      connection_closed(id);
    }).detach();
  } catch (...) {
    // No thread for this connection: it is closed unanswered; the server goes on.
    connection_closed(id);
  }
}

}  // namespace

void serve_studio(uint16_t port, bool open_browser_flag) {
  platform::ignore_broken_pipe_signal();
  // Widened to 32 bits so the range cannot wrap. For example, port 65530 gives a last port of
  // 65541, and the loop stops at 65535.
  const uint32_t last = static_cast<uint32_t>(port) + 11;
  platform::Socket listener;
  for (uint32_t p = port; p <= last && p <= 65535; ++p) {
    auto s = platform::listen_loopback(static_cast<uint16_t>(p), 128);
    if (s) {
      listener = std::move(*s);
      break;
    }
  }
  if (!listener.valid()) {
    std::string text = format("no free port in {}-{}\n", port, last);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return;
  }
  // The port actually bound, which may differ from the requested one.
  const uint16_t bound = platform::local_port(listener);
  studio_started();
  init_perf_state(static_perf_info());
  std::thread([] {
    set_thread_name("perf");
    perf_sampler();
  }).detach();
  const std::string address = format("http://127.0.0.1:{}/", bound);
  write_stdout(format("tessaly studio {} -> {}   (close this window to quit)\n", PROGRAM_VERSION, address));
  if (open_browser_flag) std::thread(open_browser, address).detach();
  for (;;) {
    auto connection = platform::accept_connection(listener);
    if (!connection) {
      // Out of descriptors or a transient network error: wait instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    start_connection(std::move(*connection), bound);
  }
}

}  // namespace tsl

/*
 * Serves test-set routes from a background thread for the object's lifetime.
 */
#include "loopback_http.h"

#include <chrono>

namespace nbtest {

LoopbackHTTP::LoopbackHTTP(const std::function<void(httplib::Server&)>& routes, const std::string& host) : host_(host) {
  svr_.new_task_queue = [] { return new httplib::ThreadPool(4); };
  routes(svr_);
  port_ = svr_.bind_to_any_port(host_);
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  // Waits up to about five seconds, since stop() only reaches a running server and join() would
  // hang.
  for (int i = 0; i < 5000 && !svr_.is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHTTP::~LoopbackHTTP() {
  svr_.stop();
  thread_.join();
}

}  // namespace nbtest

#include "core/tasks.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace korvel::core {

void Go(std::function<void()> task) {
  static auto* pool = new boost::asio::thread_pool(
      std::max<unsigned>(4, std::thread::hardware_concurrency()));
  boost::asio::post(*pool, std::move(task));
}

}  // namespace korvel::core

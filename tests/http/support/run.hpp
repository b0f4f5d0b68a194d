#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace quillbay::testing {

// Runs one coroutine to its end on a private io_context and answers its result.
template <class T>
T run_coroutine(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) {
      result.emplace(std::move(value));
    }
  });
  io.run();
  if (error) {
    std::rethrow_exception(error);
  }
  return std::move(*result);
}

}  // namespace quillbay::testing

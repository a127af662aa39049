// The event loop as the code on it sees it: its executor, strands over it, and whether the calling
// thread is one of its own. Code asks these of the loop it was handed; it never inspects an
// executor's type to find out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace runtime {

// A strand over the loop's own executor type: it fits the erased executor's inline storage, so
// copying it (each handler and timer of a connection does) costs no allocation.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

class Loop {
 public:
  explicit Loop(boost::asio::io_context& io) : ex_(io.get_executor()) {}

  boost::asio::any_io_executor executor() const { return ex_; }
  // A new strand directly over the loop, never inside another strand.
  Strand MakeStrand() const { return boost::asio::make_strand(ex_); }
  // True on one of the loop's threads while it runs the loop's work.
  bool OnLoopThread() const { return ex_.running_in_this_thread(); }

 private:
  boost::asio::io_context::executor_type ex_;
};

}  // namespace runtime

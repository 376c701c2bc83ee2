#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// Pipe is a pipe whose write end the code under test writes to and whose read end the test reads.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int writeEnd() const { return write_; }
  void closeWrite();
  void closeRead();
  // fill writes to the pipe until it holds no more and returns how much that was; the write end
  // is blocking again afterwards.
  std::size_t fill();
  // readAll reads until every write end is closed.
  std::string readAll();
  // drain closes the write end and returns everything written.
  std::string drain();

 private:
  int read_ = -1;
  int write_ = -1;
};

}  // namespace testsupport

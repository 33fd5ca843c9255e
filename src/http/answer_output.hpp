#pragma once
// The bytes of one answer on their way to the socket: its head and whole body, or the parts of
// a streamed answer, each queued behind the one being written.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

namespace vantrel::http {

class AnswerOutput {
 public:
  using Buffers = std::array<boost::asio::const_buffer, 2>;

  // A whole answer: `head`, then `body`; both must stay unchanged until they are written.
  void setWhole(std::string_view head, std::string_view body);

  // A streamed answer, starting with `head`; its parts are framed as chunks, or else the close
  // of the connection ends the body.
  void startStream(std::string_view head, bool chunked);
  bool streaming() const { return streaming_; }
  // Queues the next part of a streamed answer (an empty part queues nothing).
  void queuePart(std::string_view bytes);
  // Queues bytes already framed (the rest of a part written in part elsewhere).
  void queueRaw(std::string_view bytes) { queued_.append(bytes); }
  bool chunked() const { return chunked_; }
  // A streamed answer with nothing left to write.
  bool drained() const { return streaming_ && sendPos_ == sending_.size() && queued_.empty(); }
  // Queues the last part and the end of the body.
  void queueEnd(std::string_view rest);
  // A part waits behind the one being written.
  bool backlogged() const { return !queued_.empty(); }
  // The bytes of the parts waiting behind the one being written.
  std::size_t queuedBytes() const { return queued_.size(); }
  // The whole body has been queued.
  bool ended() const { return ended_; }

  // What is left to write of the current part.
  Buffers pending() const;
  // `n` more bytes of pending() were written.
  void consumed(std::size_t n);

  enum class Next {
    kMore,  // the next queued part is now pending
    kIdle,  // a streamed answer waits for its handler's next part
    kDone,  // the whole answer is written
  };
  // Called when pending() is empty.
  Next advance();

  // Forgets the answer; gives back the memory of a streamed one.
  void reset();

 private:
  static constexpr std::size_t kKeptCapacity = 64 * 1024;

  // A whole answer.
  std::string_view head_;
  std::string_view body_;
  std::size_t sent_ = 0;
  // A streamed answer: sending_ is being written (from sendPos_), queued_ waits behind it.
  bool streaming_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  std::string sending_;
  std::size_t sendPos_ = 0;
  std::string queued_;
};

}  // namespace vantrel::http

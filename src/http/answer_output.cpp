// The bytes of one answer on their way to the socket.

#include "http/answer_output.hpp"

#include "http/protocol.hpp"

namespace vantrel::http {

namespace asio = boost::asio;

void AnswerOutput::setWhole(std::string_view head, std::string_view body) {
  head_ = head;
  body_ = body;
  sent_ = 0;
}

void AnswerOutput::startStream(std::string_view head, bool chunked) {
  streaming_ = true;
  chunked_ = chunked;
  ended_ = false;
  // The head only waits in queued_ here; pending() stays empty until advance() moves it to
  // sending_.
  queued_.append(head);
}

void AnswerOutput::queuePart(std::string_view bytes) {
  if (chunked_) {
    appendChunk(queued_, bytes);
  } else {
    queued_.append(bytes);
  }
}

void AnswerOutput::queueEnd(std::string_view rest) {
  queuePart(rest);
  // The end marker goes in after the last part's bytes, since a chunked body is over once it is
  // read.
  if (chunked_) queued_.append(kLastChunk);
  ended_ = true;
}

AnswerOutput::Buffers AnswerOutput::pending() const {
  if (streaming_) {
    return {asio::buffer(sending_.data() + sendPos_, sending_.size() - sendPos_),
            asio::const_buffer()};
  }
  // With a 100-byte head and a 50-byte body, 40 bytes sent leave 60 of the head plus the whole
  // body; 120 sent leave the last 30 of the body.
  if (sent_ < head_.size()) {
    return {asio::buffer(head_.data() + sent_, head_.size() - sent_), asio::buffer(body_)};
  }
  const std::size_t at = sent_ - head_.size();
  return {asio::buffer(body_.data() + at, body_.size() - at), asio::const_buffer()};
}

void AnswerOutput::consumed(std::size_t n) {
  if (streaming_) {
    sendPos_ += n;
  } else {
    sent_ += n;
  }
}

AnswerOutput::Next AnswerOutput::advance() {
  if (!streaming_) return Next::kDone;
  // Drops the part whatever was written of it, so it must be fully consumed first.
  sending_.clear();
  // A long-lived stream does not keep the room of its largest part.
  if (sending_.capacity() > kKeptCapacity) std::string().swap(sending_);
  sendPos_ = 0;
  if (!queued_.empty()) {
    // Takes everything queued so far as one part, so parts queued during a slow write go out
    // together, and leaves queued_ empty for the next ones.
    sending_.swap(queued_);
    return Next::kMore;
  }
  return ended_ ? Next::kDone : Next::kIdle;
}

void AnswerOutput::reset() {
  head_ = {};
  body_ = {};
  sent_ = 0;
  if (streaming_) {
    streaming_ = false;
    chunked_ = false;
    ended_ = false;
    // Swapping with a temporary frees the buffer, where clear() would normally keep its capacity.
    std::string().swap(sending_);
    std::string().swap(queued_);
    sendPos_ = 0;
  }
}

}  // namespace vantrel::http

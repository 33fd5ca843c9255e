#pragma once
// A batch of sends through detached outlets (Response::detach). While a batch is open on a
// thread, the parts that thread sends are held back; when it closes, each loop's writer gets
// its share at once. A fan-out to many streams then wakes each writer once instead of once per
// stream, and the sender is not pre-empted by the writers it wakes while it still has parts to
// hand out.
// Order is kept: per connection, parts go out in the order they were sent.

namespace vantrel::http {

class OutletBatch {
 public:
  OutletBatch();
  ~OutletBatch();  // the outermost batch of the thread hands the held parts on
  OutletBatch(const OutletBatch&) = delete;
  OutletBatch& operator=(const OutletBatch&) = delete;
};

}  // namespace vantrel::http

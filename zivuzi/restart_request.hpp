#pragma once
// "Restart the server now", carried from whoever asks (the tray's menu on the main thread, a
// control channel's thread) to the supervisor's thread.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace zivuzi::server {

// A pending request and the supervisor that answers it. Thread-safe. A request made while no
// supervisor listens stays pending for the next one; requests made before the supervisor has
// answered count as one.
class RestartRequest {
 public:
  // Asks for a restart and wakes the listening supervisor; returns at once.
  void request();

  // The supervisor's side: takes the pending request, if any.
  bool take();
  // Whether a request is pending, without taking it.
  bool pending();
  // `wake` is called (without this object's lock held) at each request until the next call;
  // an empty function stops the calls, and returns once no call of the old one is running.
  void listen(std::function<void()> wake);

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::function<void()> wake_;
  // Calls of wake_ running now; listen() waits for them to end before it replaces wake_.
  int waking_ = 0;
  std::condition_variable woken_;
};

}  // namespace zivuzi::server

// The progress bar on a pseudo-terminal, and silence elsewhere.
#include "act/progress.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "act/fd.h"
#include "act/log.h"

namespace {

using ::testing::HasSubstr;

// Reads until read returns 0 or fails; the callers make the descriptor non-blocking, so once the
// data is consumed the EAGAIN failure ends the loop instead of blocking.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class Capture : public act::LogSink {
 public:
  void Write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

TEST(ProgressBar, DrawsOnATerminalAndLiftsItselfForLogEntries) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  act::UniqueFd m(master);
  act::UniqueFd s(slave);
  ::fcntl(master, F_SETFL, O_NONBLOCK);

  auto previous = act::LogWriter();
  auto log = std::make_shared<Capture>();
  act::SetLogWriter(log);
  {
    // The slave side is a terminal, so the bar is active and draws onto it.
    act::ProgressBar bar("补关联", 4, slave);
    ASSERT_TRUE(bar.active());
    bar.Step();
    act::Log("entry");
    bar.Step(3);
    bar.Finish();
  }
  // The entry reached the log writer unchanged, which is back in place.
  EXPECT_EQ(log->text, "entry\n");
  EXPECT_EQ(act::LogWriter(), log);
  act::SetLogWriter(previous);

  const std::string shown = Drain(master);
  // The bar is 30 cells wide: at 1/4 it shows 7 marks, 30 × 1/4 = 7.5 rounded down, followed by a
  // carriage return and erase-line that clear it.
  EXPECT_THAT(shown, HasSubstr("补关联 [.............................." "] 0/4 0%"));
  EXPECT_THAT(shown, HasSubstr("补关联 [#######.......................] 1/4 25%\r\033[K"));
  EXPECT_THAT(shown, HasSubstr("补关联 [##############################] 4/4 100%"));
}

TEST(ProgressBar, SilentWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  act::UniqueFd r(fds[0]);
  act::UniqueFd w(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  {
    // A pipe is not a terminal, so the bar stays inactive and writes nothing.
    act::ProgressBar bar("x", 2, fds[1]);
    EXPECT_FALSE(bar.active());
    bar.Step(2);
  }
  EXPECT_EQ(Drain(fds[0]), "");
}

}  // namespace

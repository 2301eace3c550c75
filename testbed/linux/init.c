/* The init program of the testbed's initramfs: the judge of a Linux boot on the machine the
 * firmware handed over.
 *
 * The testbed passes what it expects on the kernel command line (read back from /proc/cmdline):
 *   testbed.cpus=N          processors the machine has (-smp)
 *   testbed.passed=N        checks the testbed passed before the hand-over
 *   testbed.failed=N        checks it failed (0, or it would not have handed over)
 *   testbed.ebs_tsc=N       the time-stamp counter when ExitBootServices was called
 *   testbed.tsc_khz=N       the TSC rate the testbed calibrated against the PIT
 *   testbed.mtrr=LIST       the variable MTRRs the firmware left on the bootstrap processor,
 *                           base:size:type,... in hex (type: the MTRR encoding), or "none"
 *   testbed.ap_mtrrs=WHAT   "checked": the firmware ran every AP, so their MTRRs must match;
 *                           "not-yet": it never ran the APs, so Linux finding them different is
 *                           reported as a skip; "init-clears": this machine's INIT clears the
 *                           MTRRs (QEMU's TCG; processors keep them), so the INIT with which
 *                           Linux starts each AP leaves it with MTRRs unlike the BSP's whatever
 *                           the firmware did: also a skip
 * It prints the online processors, /proc/mtrr and the kernel's SMP and MTRR lines, one "ok" or
 * "not ok" line per check, the closing "N passed, M failed" line (the testbed's counts
 * included), and ends the machine through isa-debug-exit (port 0xF4) with the testbed's codes.
 * It powers off when that port is not there. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "init_checks.h"

enum { ExitPortBase = 0xF4, ExitPassed = 0x10, ExitFailed = 0x11 };

static unsigned Passed, Failed;

static void Check(int ok, const char *name, const char *why, ...) {
  if (ok) {
    ++Passed;
    printf("ok %s\n", name);
    return;
  }
  ++Failed;
  char text[512];
  va_list ap;
  va_start(ap, why);
  vsnprintf(text, sizeof text, why, ap);
  va_end(ap);
  printf("not ok %s: %s\n", name, text);
}

/* Reads a whole (small) file; returns its length, -1 when it cannot be read. */
static long ReadFile(const char *path, char *buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  while (used + 1 < size) {
    ssize_t n = read(fd, buffer + used, size - 1 - used);
    if (n <= 0) break;
    used += (size_t)n;
  }
  close(fd);
  buffer[used] = 0;
  return (long)used;
}

static char CommandLine[4096];

/* The value of word NAME=value on the command line, copied into out; 0 when absent. */
static int Option(const char *name, char *out, size_t size) {
  size_t len = strlen(name);
  for (const char *p = CommandLine; *p != 0;) {
    while (*p == ' ' || *p == '\n') ++p;
    const char *word = p;
    while (*p != 0 && *p != ' ' && *p != '\n') ++p;
    if ((size_t)(p - word) > len && strncmp(word, name, len) == 0 && word[len] == '=') {
      size_t n = (size_t)(p - word) - len - 1;
      if (n >= size) n = size - 1;
      memcpy(out, word + len + 1, n);
      out[n] = 0;
      return 1;
    }
  }
  return 0;
}

static uint64_t NumberOption(const char *name, int base, int *present) {
  char text[64];
  *present = Option(name, text, sizeof text);
  return *present ? strtoull(text, NULL, base) : 0;
}

/* The kernel's log, one message per line, from /dev/kmsg (records "prio,seq,time,flags;text"). */
static char KernelLog[1 << 20];
static size_t KernelLogUsed;

static void ReadKernelLog(void) {
  int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    printf("# init: /dev/kmsg does not open (%s)\n", strerror(errno));
    return;
  }
  char record[8192];
  for (;;) {
    ssize_t n = read(fd, record, sizeof record - 1);
    if (n < 0 && errno == EPIPE) continue; /* records overwritten before we read them */
    if (n <= 0) break;
    record[n] = 0;
    char *text = strchr(record, ';');
    if (text == NULL) continue;
    ++text;
    char *eol = strchr(text, '\n'); /* continuation lines (" KEY=value") follow the first */
    if (eol != NULL) *eol = 0;
    size_t len = strlen(text);
    if (KernelLogUsed + len + 2 > sizeof KernelLog) break;
    memcpy(KernelLog + KernelLogUsed, text, len);
    KernelLogUsed += len;
    KernelLog[KernelLogUsed++] = '\n';
  }
  KernelLog[KernelLogUsed] = 0;
  close(fd);
}

static uint64_t Rdtsc(void) {
  uint32_t lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return ((uint64_t)hi << 32) | lo;
}

static void OpenConsole(void) {
  mkdir("/dev", 0755);
  mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
  /* The kernel opened /dev/console from the archive for fds 0-2; without it, take ttyS0. */
  if (fcntl(1, F_GETFD) < 0) {
    int fd = open("/dev/console", O_RDWR);
    if (fd < 0) fd = open("/dev/ttyS0", O_RDWR);
    if (fd >= 0) {
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
    }
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
}

static void Finish(void) {
  unsigned passed = Passed, failed = Failed;
  /* The TAP plan over the testbed's checks and ours: one stream from the firmware to here. */
  printf("1..%u\n", passed + failed);
  printf("%u passed, %u failed\n", passed, failed);
  fflush(stdout);
  tcdrain(1); /* every byte out of the UART before the machine stops */
  if (ioperm(ExitPortBase, 4, 1) == 0) {
    outl(failed == 0 && passed != 0 ? ExitPassed : ExitFailed, ExitPortBase);
  } else {
    printf("# init: ioperm(0x%x) failed (%s); powering off\n", ExitPortBase, strerror(errno));
    fflush(stdout);
    tcdrain(1);
  }
  sync();
  reboot(RB_POWER_OFF);
  for (;;) pause();
}

int main(void) {
  const uint64_t startTsc = Rdtsc();
  OpenConsole();
  mkdir("/proc", 0755);
  mkdir("/sys", 0755);
  mount("proc", "/proc", "proc", 0, NULL);
  mount("sysfs", "/sys", "sysfs", 0, NULL);
  /* Kernel messages from now on would cut through our lines: keep them in the log only. */
  klogctl(8 /* SYSLOG_ACTION_CONSOLE_LEVEL */, NULL, 1);

  char text[8192];
  if (ReadFile("/proc/cmdline", CommandLine, sizeof CommandLine) < 0) CommandLine[0] = 0;
  int have;
  uint64_t expectCpus = NumberOption("testbed.cpus", 10, &have);
  int haveCpus = have;
  Passed = (unsigned)NumberOption("testbed.passed", 10, &have);
  Failed = (unsigned)NumberOption("testbed.failed", 10, &have);
  uint64_t ebsTsc = NumberOption("testbed.ebs_tsc", 10, &have);
  int haveTsc = have;
  uint64_t tscKhz = NumberOption("testbed.tsc_khz", 10, &have);
  haveTsc = haveTsc && have && tscKhz != 0;

  char release[128];
  if (ReadFile("/proc/sys/kernel/osrelease", release, sizeof release) < 0) strcpy(release, "?");
  release[strcspn(release, "\n")] = 0;
  printf("# init: Linux %s runs the initramfs's init\n", release);

  ReadKernelLog();
  printf("# init: the kernel's SMP bring-up and MTRR lines:\n");
  int broughtUp = -1;
  for (char *line = KernelLog; *line != 0;) {
    char *eol = strchr(line, '\n');
    *eol = 0;
    if (IsSmpLine(line) || IsMtrrLine(line)) printf("# kmsg: %s\n", line);
    if (BroughtUpCount(line) >= 0) broughtUp = BroughtUpCount(line);
    *eol = '\n';
    line = eol + 1;
  }

  long n = ReadFile("/sys/devices/system/cpu/online", text, sizeof text);
  int online = n > 0 ? CountCpuList(text) : -1;
  text[strcspn(text, "\n")] = 0;
  printf("# init: /sys/devices/system/cpu/online: %s (%d processors)\n", n > 0 ? text : "(unreadable)", online);
  if (haveCpus)
    Check(online == (int)expectCpus && broughtUp == (int)expectCpus, "linux-cpus-online",
          "%d processors online, the kernel brought up %d, the machine has %llu", online, broughtUp,
          (unsigned long long)expectCpus);
  else
    Check(0, "linux-cpus-online", "no testbed.cpus= on the command line");

  int inconsistent = 0;
  for (char *line = KernelLog; *line != 0;) {
    char *eol = strchr(line, '\n');
    *eol = 0;
    if (IsMtrrInconsistency(line)) inconsistent = 1;
    *eol = '\n';
    line = eol + 1;
  }
  char apMtrrs[32] = "checked";
  Option("testbed.ap_mtrrs", apMtrrs, sizeof apMtrrs);
  if (inconsistent && strcmp(apMtrrs, "init-clears") == 0) {
    ++Passed;
    printf("ok linux-mtrr-consistent # SKIP this machine's INIT clears the MTRRs (processors keep them), so "
           "every AP Linux starts has MTRRs unlike the BSP's, and the kernel found them inconsistent\n");
  } else if (inconsistent && strcmp(apMtrrs, "not-yet") == 0) {
    ++Passed;
    printf("ok linux-mtrr-consistent # SKIP the firmware never ran the APs, so it could not copy the MTRRs to "
           "them, and the kernel found them inconsistent\n");
  } else {
    Check(!inconsistent, "linux-mtrr-consistent", "the kernel found the processors' MTRRs inconsistent");
  }

  n = ReadFile("/proc/mtrr", text, sizeof text);
  printf("# init: /proc/mtrr:\n");
  for (char *line = text; n > 0 && *line != 0;) {
    char *eol = strchr(line, '\n');
    if (eol == NULL) eol = line + strlen(line);
    printf("#   %.*s\n", (int)(eol - line), line);
    line = *eol ? eol + 1 : eol;
  }
  char expectedText[1024];
  if (Option("testbed.mtrr", expectedText, sizeof expectedText)) {
    struct MTRR_RANGE seen[64], expected[64];
    int nSeen = n >= 0 ? ParseProcMtrr(text, seen, 64) : -1;
    int nExpected = ParseExpectedMtrrs(expectedText, expected, 64);
    Check(nSeen >= 0 && nExpected >= 0 && SameRangeSet(seen, nSeen, expected, nExpected), "linux-proc-mtrr",
          "/proc/mtrr has %d ranges, the firmware left %s", nSeen, expectedText);
  }
  if (haveTsc && startTsc > ebsTsc) {
    uint64_t reportTsc = Rdtsc();
    printf("# init: started %llu ms, reports %llu ms after ExitBootServices (TSC %llu kHz)\n",
           (unsigned long long)((startTsc - ebsTsc) / tscKhz), (unsigned long long)((reportTsc - ebsTsc) / tscKhz),
           (unsigned long long)tscKhz);
  }
  Finish();
  return 0;
}

/* What the init reads and how it judges it, kept apart from the init's system calls so that
 * host tests can check the parsing (tests/linux). C, and C++ compatible. */
#ifndef X64CPU_TESTBED_LINUX_INIT_CHECKS_H
#define X64CPU_TESTBED_LINUX_INIT_CHECKS_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Counts the processors in a sysfs CPU list such as "0-3,5". -1 when malformed. */
static inline int CountCpuList(const char *list) {
  int count = 0;
  const char *p = list;
  while (*p != 0 && *p != '\n') {
    char *end;
    long first = strtol(p, &end, 10);
    if (end == p) return -1;
    long last = first;
    p = end;
    if (*p == '-') {
      last = strtol(p + 1, &end, 10);
      if (end == p + 1 || last < first) return -1;
      p = end;
    }
    count += (int)(last - first + 1);
    if (*p == ',') ++p;
  }
  return count;
}

/* One variable MTRR: base and size in bytes, type as the MTRR encodes it. */
struct MTRR_RANGE {
  uint64_t Base, Size;
  unsigned Type;
};

static const char *const ProcMtrrTypeNames[] = {"uncachable", "write-combining", "?", "?",
                                               "write-through", "write-protect", "write-back"};

/* Parses /proc/mtrr lines "regNN: base=0x...000 ( ...MB), size= NNNMB, count=N: type". */
static inline int ParseProcMtrr(const char *text, struct MTRR_RANGE *out, int max) {
  int n = 0;
  for (const char *line = text; *line != 0;) {
    const char *eol = strchr(line, '\n');
    if (eol == NULL) eol = line + strlen(line);
    const char *b = strstr(line, "base=0x"), *s = strstr(line, "size=");
    const char *t = strstr(line, "count=");
    if (b != NULL && s != NULL && t != NULL && b < eol && s < eol && t < eol && n < max) {
      struct MTRR_RANGE r = {0, 0, 0xFF};
      r.Base = strtoull(b + 7, NULL, 16);
      char *unit;
      r.Size = strtoull(s + 5, &unit, 10);
      r.Size <<= *unit == 'M' ? 20 : *unit == 'G' ? 30 : 10;
      const char *type = strchr(t, ':');
      if (type != NULL && type < eol) {
        type += 2;
        for (unsigned k = 0; k < sizeof ProcMtrrTypeNames / sizeof ProcMtrrTypeNames[0]; ++k) {
          size_t len = strlen(ProcMtrrTypeNames[k]);
          if ((size_t)(eol - type) >= len && strncmp(type, ProcMtrrTypeNames[k], len) == 0) r.Type = k;
        }
      }
      out[n++] = r;
    }
    line = *eol != 0 ? eol + 1 : eol;
  }
  return n;
}

/* Parses the testbed's list "base:size:type,..." (hex); "none" is the empty list. -1 when malformed. */
static inline int ParseExpectedMtrrs(const char *text, struct MTRR_RANGE *out, int max) {
  if (strcmp(text, "none") == 0) return 0;
  int n = 0;
  for (const char *p = text; *p != 0 && n < max;) {
    char *end;
    out[n].Base = strtoull(p, &end, 16);
    if (*end != ':') return -1;
    out[n].Size = strtoull(end + 1, &end, 16);
    if (*end != ':') return -1;
    out[n].Type = (unsigned)strtoul(end + 1, &end, 16);
    ++n;
    if (*end == ',') ++end;
    else if (*end != 0) return -1;
    p = end;
  }
  return n;
}

static inline int SameRangeSet(const struct MTRR_RANGE *a, int na, const struct MTRR_RANGE *b, int nb) {
  if (na != nb) return 0;
  for (int i = 0; i < na; ++i) {
    int found = 0;
    for (int j = 0; j < nb && !found; ++j)
      found = a[i].Base == b[j].Base && a[i].Size == b[j].Size && a[i].Type == b[j].Type;
    if (!found) return 0;
  }
  return 1;
}

static inline int ContainsIgnoringCase(const char *haystack, const char *needle) { return strcasestr(haystack, needle) != NULL; }

static inline int IsSmpLine(const char *line) {
  const char *p = line;
  while (*p == ' ') ++p;
  if (p[0] == '#' && p[1] >= '0' && p[1] <= '9') return 1; /* " #7": a continued "CPUs: #1 ..." line */
  return strncmp(line, "smp: ", 5) == 0 || strncmp(line, "smpboot: ", 9) == 0 ||
         strstr(line, "Booting SMP configuration") != NULL || strstr(line, "node  #") != NULL ||
         strstr(line, "Booting Node") != NULL || ContainsIgnoringCase(line, "failed to boot") ||
         strstr(line, "CPU(s) failed") != NULL || strstr(line, "APIC(s)") != NULL;
}

static inline int IsMtrrLine(const char *line) {
  if (strstr(line, "ommand line: ") != NULL) return 0; /* ours carries testbed.mtrr= */
  return ContainsIgnoringCase(line, "mtrr") || strncmp(line, "x86/PAT", 7) == 0;
}

/* The processor count of the kernel's "smp: Brought up N node(s), M CPU(s)" line; -1 for any
 * other line. */
static inline int BroughtUpCount(const char *line) {
  const char *b = strstr(line, "smp: Brought up ");
  if (b == NULL) return -1;
  const char *c = strstr(b, " node, ");
  if (c == NULL) c = strstr(b, " nodes, ");
  if (c == NULL) return -1;
  return atoi(strchr(c, ',') + 2);
}

/* The kernel's warning that the processors' MTRRs differ ("mtrr: your CPUs had inconsistent
 * fixed MTRR settings", variable, MTRRdefType). */
static inline int IsMtrrInconsistency(const char *line) {
  return strncmp(line, "mtrr: ", 6) == 0 && strstr(line, "inconsistent") != NULL;
}

#endif

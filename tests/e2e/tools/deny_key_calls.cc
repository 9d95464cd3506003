// deny-key-calls PROGRAM [ARGS...]: runs the program with the kernel's key system calls (add_key,
// keyctl, request_key) refused with EPERM, as the default seccomp profile of common container runtimes
// refuses them.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#if defined(__x86_64__)
// System-call numbers differ between architectures, so the filter compares this value with each
// call's own before it looks at the number.
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "deny-key-calls knows the system-call numbers of x86_64 and aarch64 only"
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: deny-key-calls PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const auto nr = static_cast<unsigned>(offsetof(seccomp_data, nr));
  const auto arch = static_cast<unsigned>(offsetof(seccomp_data, arch));
  // Jump offsets count from the following instruction: the add_key test at index 4 jumps 3, to
  // index 8, the EPERM return, and the later tests jump 2 and 1 to the same place. Inserting an
  // instruction means recounting them. A call from another architecture is allowed at index 2.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_add_key, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_keyctl, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_request_key, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  // Without CAP_SYS_ADMIN the kernel accepts a filter only once no_new_privs is set, so this order
  // matters. Both settings survive execv.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("deny-key-calls: seccomp");
    return 2;
  }
  ::execv(argv[1], argv + 1);
  // Reached only when execv fails; it does not search PATH.
  std::perror("deny-key-calls: exec");
  return 127;
}

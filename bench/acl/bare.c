/* The peer of a bit-vector access-list "add": the two system calls the
   tool cannot avoid, with nothing around them. Opens the pinned map, looks
   up key 0 into a buffer of the value's size and writes it back.
   Usage: bare <pinned map path> <value size> */
#include <linux/bpf.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static long bpf(int cmd, union bpf_attr *a) { return syscall(__NR_bpf, cmd, a, sizeof(*a)); }

int main(int argc, char **argv)
{
    if (argc != 3) {
        return 2;
    }
    union bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.pathname = (uint64_t)(uintptr_t)argv[1];
    int fd = (int)bpf(BPF_OBJ_GET, &a);
    if (fd < 0) {
        return 1;
    }
    size_t size = strtoul(argv[2], NULL, 10);
    void *value = malloc(size);
    uint32_t key = 0;
    memset(&a, 0, sizeof(a));
    a.map_fd = (uint32_t)fd;
    a.key = (uint64_t)(uintptr_t)&key;
    a.value = (uint64_t)(uintptr_t)value;
    if (!value || bpf(BPF_MAP_LOOKUP_ELEM, &a) != 0) {
        return 1;
    }
    a.flags = BPF_ANY;
    if (bpf(BPF_MAP_UPDATE_ELEM, &a) != 0) {
        return 1;
    }
    free(value);
    close(fd);
    return 0;
}

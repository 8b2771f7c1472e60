// Records which process opens each outbound TCP connection: at the moment a socket sends its SYN
// (BPF_SOCK_OPS_TCP_CONNECT_CB, run in the connecting process after the source port is chosen), the flow's
// network namespace, addresses and ports are stored with the process id, the start time of the process
// and its exec count, in an LRU map the daemon reads by the same key when the SYN reaches its queue.
// Attached at the root of the cgroup-v2 hierarchy, so it sees every process.
//
// The process id is recorded as the daemon's /proc names the process. Where that /proc belongs to the first
// pid namespace, that is the kernel's global id. Inside a container it is the id in the container's pid
// namespace, which the daemon sets before loading; a process outside that namespace (or in one nested below
// it) gets id 0, which sends the daemon to its socket lookup for that flow.

#include <linux/bpf.h>
#include <linux/types.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#define TW_AF_INET 2
#define TW_AF_INET6 10

// The few fields read from the kernel's task; their offsets come from the running kernel's type information.
struct task_struct {
    struct task_struct *group_leader;
    __u64 start_boottime;
    __u64 self_exec_id;
} __attribute__((preserve_access_index));

// Keep in step with FlowOwnerKey and FlowOwnerValue in FlowOwnerMap.cpp.
struct flow_key {
    __u64 netns;
    __u8 local[16];  // IPv4 in its IPv6-mapped form
    __u8 remote[16];
    __u16 local_port; // host byte order
    __u16 remote_port;
    __u32 pad;
};

struct flow_owner {
    __u32 pid;
    __u32 uid;
    __u64 start_boottime_ns;
    __u64 exec_id;
};

// The pid namespace of the daemon's /proc (device and inode of its nsfs file); 0: the first pid namespace.
const volatile __u64 pidns_dev = 0;
const volatile __u64 pidns_ino = 0;

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, struct flow_key);
    __type(value, struct flow_owner);
} flow_owners SEC(".maps");

static __always_inline void mapped4(__u8 *out, __u32 address) {
    __builtin_memset(out, 0, 10);
    out[10] = 0xff;
    out[11] = 0xff;
    __builtin_memcpy(out + 12, &address, 4);
}

SEC("sockops")
int record_flow_owner(struct bpf_sock_ops *ops) {
    if (ops->op != BPF_SOCK_OPS_TCP_CONNECT_CB) return 1;
    struct flow_key key = {};
    key.netns = bpf_get_netns_cookie(ops);
    if (ops->family == TW_AF_INET) {
        mapped4(key.local, ops->local_ip4);
        mapped4(key.remote, ops->remote_ip4);
    } else if (ops->family == TW_AF_INET6) {
        // Word by word: the context allows only 32-bit reads of these fields, which the compiler would
        // otherwise merge.
        __u32 words[4];
#pragma unroll
        for (int i = 0; i < 4; ++i) words[i] = *(volatile __u32 *)&ops->local_ip6[i];
        __builtin_memcpy(key.local, words, 16);
#pragma unroll
        for (int i = 0; i < 4; ++i) words[i] = *(volatile __u32 *)&ops->remote_ip6[i];
        __builtin_memcpy(key.remote, words, 16);
    } else {
        return 1;
    }
    key.local_port = (__u16)ops->local_port;
    key.remote_port = (__u16)bpf_ntohl(ops->remote_port);

    struct flow_owner owner = {};
    if (pidns_ino) {
        // Recorded with id 0 when the connecting process is not in that namespace, rather than not at all: a
        // record left by an earlier connection with the same addresses would otherwise name the wrong process.
        struct bpf_pidns_info ns = {};
        if (bpf_get_ns_current_pid_tgid(pidns_dev, pidns_ino, &ns, sizeof(ns)) == 0) owner.pid = ns.tgid;
    } else {
        owner.pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
    }
    owner.uid = (__u32)bpf_get_current_uid_gid();
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    owner.start_boottime_ns = BPF_CORE_READ(task, group_leader, start_boottime);
    owner.exec_id = BPF_CORE_READ(task, self_exec_id);
    bpf_map_update_elem(&flow_owners, &key, &owner, BPF_ANY);
    return 1;
}

// The kernel lets only GPL-compatible programs read the task.
char LICENSE[] SEC("license") = "Dual BSD/GPL";

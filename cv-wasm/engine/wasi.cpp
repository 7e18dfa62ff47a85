// WASI preview 1 host functions for one sandboxed run.
#include "cv-wasm/engine/wasi.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace cv::wasm {

namespace {

// These are the errno numbers WASI preview 1 fixes for guests. They are returned to the module as
// raw i32 results, so a value here can't be renumbered, only added.
enum Errno : uint32_t {
    kSuccess = 0,
    kBadf = 8,
    kFault = 21,
    kInval = 28,
    kNosys = 52,
    kNotdir = 54,
    kNotsup = 58,
    kNotcapable = 76,
    kPipe = 64,
    kSpipe = 70,
};

// Bit positions follow the preview 1 rights mask. The constructor hands them out, fd_fdstat_get
// reports them and fd_fdstat_set_rights can only take them away.
constexpr uint64_t kRightFdRead = 1ull << 1;
constexpr uint64_t kRightFdWrite = 1ull << 6;
constexpr uint64_t kRightPollFdReadwrite = 1ull << 27;

// The order must match the table in wasi_functions() entry for entry: prelink stores a table
// index, and WasiContext::call casts that index straight to Id. Inserting a name in one list but
// not the other would send guest calls to the wrong case.
enum Id : uint32_t {
    ArgsGet,
    ArgsSizesGet,
    EnvironGet,
    EnvironSizesGet,
    ClockResGet,
    ClockTimeGet,
    FdAdvise,
    FdAllocate,
    FdClose,
    FdDatasync,
    FdFdstatGet,
    FdFdstatSetFlags,
    FdFdstatSetRights,
    FdFilestatGet,
    FdFilestatSetSize,
    FdFilestatSetTimes,
    FdPread,
    FdPrestatGet,
    FdPrestatDirName,
    FdPwrite,
    FdRead,
    FdReaddir,
    FdRenumber,
    FdSeek,
    FdSync,
    FdTell,
    FdWrite,
    PathCreateDirectory,
    PathFilestatGet,
    PathFilestatSetTimes,
    PathLink,
    PathOpen,
    PathReadlink,
    PathRemoveDirectory,
    PathRename,
    PathSymlink,
    PathUnlinkFile,
    PollOneoff,
    ProcExit,
    ProcRaise,
    SchedYield,
    RandomGet,
    SockAccept,
    SockRecv,
    SockSend,
    SockShutdown,
};

// "i" is an i32 parameter, "I" an i64; every function returns an i32 errno except proc_exit.
FuncType sig(const char* params, bool returns = true) {
    FuncType t;
    // One letter gives one parameter, and anything other than 'I' counts as i32. For example "iIi"
    // yields i32, i64, i32, with three parameter slots and one result slot.
    for (const char* p = params; *p; ++p) t.params.push_back(*p == 'I' ? ValType::I64 : ValType::I32);
    if (returns) t.results.push_back(ValType::I32);
    t.param_slots = static_cast<uint32_t>(t.params.size());
    t.result_slots = static_cast<uint32_t>(t.results.size());
    return t;
}

// Bounds-checked access to guest memory; any range outside it makes the call fail with FAULT.
struct Guest {
    // The pointer and size are a snapshot of the memory at the time of the call, so a Guest must
    // not be kept across calls: the module may grow its memory in between.
    uint8_t* mem;
    uint64_t size;
    // The test subtracts instead of adding ptr and len, so it can't wrap. With size 65536 and ptr
    // 65532, len 4 passes and len 5 fails because only 4 bytes are left. A zero length at ptr ==
    // size is allowed.
    bool ok(uint64_t ptr, uint64_t len) const { return ptr <= size && len <= size - ptr; }
    template <class T>
    T get(uint64_t ptr) const {
        // memcpy is used because guest pointers need not be aligned for T. There is no bounds
        // check here or in put, so ok() must have passed for the range first.
        T v;
        std::memcpy(&v, mem + ptr, sizeof(T));
        return v;
    }
    template <class T>
    void put(uint64_t ptr, T v) const {
        std::memcpy(mem + ptr, &v, sizeof(T));
    }
};

// Thrown by need() and caught by with_memory() inside WasiContext::call, which turns it into the
// FAULT errno. It never reaches the engine.
struct Fault {};

// Finds the memory the calling instance exports as "memory". A module without one gets a trap
// instead of an errno, because no pointer argument could be resolved.
Guest guest(Caller& caller) {
    MemoryInst* m = nullptr;
    if (caller.instance) {
        if (auto ex = caller.instance->find_export("memory"); ex && ex->kind == ExternKind::Memory)
            m = ex->memory();
    }
    if (!m) throw EngineError(EngineError::Kind::Trap, "missing required memory export");
    return Guest{m->data(), m->size()};
}

}  // namespace

const std::vector<WasiFunction>& wasi_functions() {
    // Built once on first use and never changed, so indices into it and references to its entries
    // stay valid for the life of the program.
    static const std::vector<WasiFunction> table = {
        {"args_get", sig("ii")},
        {"args_sizes_get", sig("ii")},
        {"environ_get", sig("ii")},
        {"environ_sizes_get", sig("ii")},
        {"clock_res_get", sig("ii")},
        {"clock_time_get", sig("iIi")},
        {"fd_advise", sig("iIIi")},
        {"fd_allocate", sig("iII")},
        {"fd_close", sig("i")},
        {"fd_datasync", sig("i")},
        {"fd_fdstat_get", sig("ii")},
        {"fd_fdstat_set_flags", sig("ii")},
        {"fd_fdstat_set_rights", sig("iII")},
        {"fd_filestat_get", sig("ii")},
        {"fd_filestat_set_size", sig("iI")},
        {"fd_filestat_set_times", sig("iIIi")},
        {"fd_pread", sig("iiiIi")},
        {"fd_prestat_get", sig("ii")},
        {"fd_prestat_dir_name", sig("iii")},
        {"fd_pwrite", sig("iiiIi")},
        {"fd_read", sig("iiii")},
        {"fd_readdir", sig("iiiIi")},
        {"fd_renumber", sig("ii")},
        {"fd_seek", sig("iIii")},
        {"fd_sync", sig("i")},
        {"fd_tell", sig("ii")},
        {"fd_write", sig("iiii")},
        {"path_create_directory", sig("iii")},
        {"path_filestat_get", sig("iiiii")},
        {"path_filestat_set_times", sig("iiiiIIi")},
        {"path_link", sig("iiiiiii")},
        {"path_open", sig("iiiiiIIii")},
        {"path_readlink", sig("iiiiii")},
        {"path_remove_directory", sig("iii")},
        {"path_rename", sig("iiiiii")},
        {"path_symlink", sig("iiiii")},
        {"path_unlink_file", sig("iii")},
        {"poll_oneoff", sig("iiii")},
        {"proc_exit", sig("i", false)},
        {"proc_raise", sig("i")},
        {"sched_yield", sig("")},
        {"random_get", sig("ii")},
        {"sock_accept", sig("iii")},
        {"sock_recv", sig("iiiiii")},
        {"sock_send", sig("iiiii")},
        {"sock_shutdown", sig("ii")},
    };
    return table;
}

WasiContext::WasiContext(WasiConfig config) : config_(std::move(config)) {
    // Each entry is the stream it leads to, its flags and its rights. The stream is kept apart
    // from the descriptor number because fd_renumber can make descriptor 2 lead to stream 1.
    fds_[0] = {0, 0, kRightFdRead | kRightPollFdReadwrite};
    fds_[1] = {1, 0, kRightFdWrite | kRightPollFdReadwrite};
    fds_[2] = {2, 0, kRightFdWrite | kRightPollFdReadwrite};
}

// Returns null for descriptors above 2 and for closed ones, which are marked by a negative stream.
// Callers turn null into BADF, and must look at the stream field, not the number, to learn where
// the descriptor leads.
WasiContext::Fd* WasiContext::stdio(uint32_t fd) {
    if (fd > 2 || fds_[fd].stream < 0) return nullptr;
    return &fds_[fd];
}

uint64_t WasiContext::space(int stream) const {
    // Taking the smaller of limit and size keeps the unsigned subtraction from wrapping: with a
    // limit of 10 and 12 bytes held the result is 0, not a huge number.
    if (stream == 1) return config_.stdout_limit - std::min<uint64_t>(config_.stdout_limit, out_.size());
    if (stream == 2) return config_.stderr_limit - std::min<uint64_t>(config_.stderr_limit, err_.size());
    return 0;
}

// Appends the guest's buffers to the captured stdout or stderr, up to the configured limit. Output
// past the limit gives a short count first, and PIPE once nothing at all fits.
uint32_t WasiContext::fd_write(uint8_t* mem, uint64_t size, uint32_t fd, uint32_t iovs, uint32_t n,
                               uint32_t nwritten) {
    Guest g{mem, size};
    Fd* f = stdio(fd);
    if (!f || (f->stream != 1 && f->stream != 2)) return kBadf;
    // An iovec is 8 bytes, a 32-bit pointer and a 32-bit length. The product is taken in 64 bits,
    // since n = 0x20000000 would wrap to 0 in 32 bits and pass the check.
    if (!g.ok(iovs, uint64_t{n} * 8) || !g.ok(nwritten, 4)) return kFault;
    std::string& pipe = f->stream == 1 ? out_ : err_;
    uint64_t requested = 0, written = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t buf = g.get<uint32_t>(iovs + 8ull * i), len = g.get<uint32_t>(iovs + 8ull * i + 4);
        // Buffers are checked one at a time, so a bad one returns FAULT after earlier buffers have
        // already been appended.
        if (!g.ok(buf, len)) return kFault;
        requested += len;
        // Space is asked for again on each pass because the append below uses it up. With 2 bytes
        // left, buffers of 3 and 4 take 2 and then 0, so the call succeeds and reports 2.
        const uint64_t take = std::min<uint64_t>(len, space(f->stream));
        pipe.append(reinterpret_cast<const char*>(mem + buf), take);
        written += take;
    }
    // An empty write still succeeds on a full stream, because requested is 0. In the PIPE case
    // nwritten is left untouched.
    if (requested > 0 && written == 0) return kPipe;
    g.put<uint32_t>(nwritten, static_cast<uint32_t>(written));
    return kSuccess;
}

// Copies from the configured input, starting where the last read stopped. At the end of the input
// it succeeds with a count of 0, which the guest sees as end of file.
uint32_t WasiContext::fd_read(uint8_t* mem, uint64_t size, uint32_t fd, uint32_t iovs, uint32_t n,
                              uint32_t nread) {
    Guest g{mem, size};
    Fd* f = stdio(fd);
    if (!f || f->stream != 0) return kBadf;
    if (!g.ok(iovs, uint64_t{n} * 8) || !g.ok(nread, 4)) return kFault;
    uint64_t total = 0;
    const std::string& in = config_.stdin_bytes;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t buf = g.get<uint32_t>(iovs + 8ull * i), len = g.get<uint32_t>(iovs + 8ull * i + 4);
        if (!g.ok(buf, len)) return kFault;
        // stdin_pos_ never passes the end of the input, so the subtraction can't wrap. With 5
        // bytes left and two buffers of 4, the passes take 4 and 1, and nread is 5.
        const size_t take = std::min<size_t>(len, in.size() - stdin_pos_);
        std::memcpy(mem + buf, in.data() + stdin_pos_, take);
        stdin_pos_ += take;
        total += take;
        // A buffer that was not filled means the input is used up, so later iovecs are not even
        // checked.
        if (take < len) break;
    }
    g.put<uint32_t>(nread, static_cast<uint32_t>(total));
    return kSuccess;
}

// Answers descriptor subscriptions and malformed ones at once. Only if none of those produced an
// event does it sleep until the earliest clock, and then it reports the clocks due by that moment.
uint32_t WasiContext::poll_oneoff(Caller& caller, uint8_t* mem, uint64_t size, uint32_t in, uint32_t out,
                                  uint32_t nsubs, uint32_t nevents) {
    Guest g{mem, size};
    if (nsubs == 0) return kInval;
    // A subscription takes 48 bytes and an event 32. Space for nsubs events is enough because a
    // subscription yields at most one event.
    if (!g.ok(in, uint64_t{nsubs} * 48) || !g.ok(out, uint64_t{nsubs} * 32) || !g.ok(nevents, 4))
        return kFault;
    using clock = std::chrono::steady_clock;
    // Read once and used for both passes and the wake-up time, so a relative time worked out again
    // after the sleep comes out the same.
    const auto now = clock::now();
    const uint64_t mono_now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    uint32_t count = 0;
    // Fills the next 32-byte event: userdata at 0, errno at 8, type at 10 and the byte count at
    // 16. Zeroing first keeps old guest bytes out of the padding and the flags.
    auto event = [&](uint64_t userdata, uint16_t error, uint8_t type, uint64_t nbytes) {
        const uint64_t e = out + 32ull * count++;
        std::memset(mem + e, 0, 32);
        g.put<uint64_t>(e, userdata);
        g.put<uint16_t>(e + 8, error);
        g.put<uint8_t>(e + 10, type);
        g.put<uint64_t>(e + 16, nbytes);
    };
    // File descriptor subscriptions are answered at once.
    std::optional<uint64_t> wake_in;  // nanoseconds until the earliest clock fires
    for (uint32_t i = 0; i < nsubs; ++i) {
        const uint64_t s = in + 48ull * i;
        const uint64_t userdata = g.get<uint64_t>(s);
        const uint8_t tag = g.get<uint8_t>(s + 8);
        // Tag 1 waits for reading and tag 2 for writing. A descriptor that is closed or leads the
        // wrong way gets an event carrying BADF, while poll_oneoff itself still succeeds.
        if (tag == 1 || tag == 2) {
            const uint32_t fd = g.get<uint32_t>(s + 16);
            Fd* f = stdio(fd);
            if (tag == 1 && f && f->stream == 0) {
                event(userdata, kSuccess, tag, config_.stdin_bytes.size() - stdin_pos_);
            } else if (tag == 2 && f && f->stream > 0) {
                event(userdata, kSuccess, tag, space(f->stream));
            } else {
                event(userdata, kBadf, tag, 0);
            }
        } else if (tag == 0) {
            // In a clock subscription the clock id is at 16, the timeout at 24 and the flags at
            // 40, where bit 0 marks an absolute time.
            const uint32_t id = g.get<uint32_t>(s + 16);
            const uint64_t timeout = g.get<uint64_t>(s + 24);
            const bool absolute = g.get<uint16_t>(s + 40) & 1;
            uint64_t rel;
            // Absolute realtime timeouts are measured against the configured time, the same value
            // clock_time_get returns. With realtime_ns 1000, a timeout of 1500 waits 500 ns and
            // one of 800 waits 0.
            if (id == 0) {
                rel =
                    absolute ? (timeout > config_.realtime_ns ? timeout - config_.realtime_ns : 0) : timeout;
            } else if (id == 1) {
                rel = absolute ? (timeout > mono_now ? timeout - mono_now : 0) : timeout;
            } else {
                event(userdata, kInval, tag, 0);
                continue;
            }
            if (!wake_in || rel < *wake_in) wake_in = rel;
        } else {
            event(userdata, kInval, tag, 0);
        }
    }
    // Any event already written means the guest has something to handle, so the clocks are neither
    // waited for nor reported in this call.
    if (count == 0 && wake_in) {
        // Sleep until the earliest clock, but never past the store's deadline.
        const auto until = now + std::chrono::nanoseconds(
                                     std::min<uint64_t>(*wake_in, 365ull * 24 * 3600 * 1'000'000'000ull));
        const Engine& engine = caller.store.engine();
        // Sleeps in slices of at most 2 ms so that an epoch deadline is noticed during a long
        // wait. The check comes before the time test, so a store past its deadline traps even when
        // the timeout is 0. with_memory catches only Fault, so the trap passes through.
        for (;;) {
            if (engine.config().epoch && engine.epoch() >= caller.store.deadline())
                throw trap_error(TrapCode::Interrupt, nullptr);
            const auto left = until - clock::now();
            if (left <= clock::duration::zero()) break;
            std::this_thread::sleep_for(std::min<clock::duration>(left, std::chrono::milliseconds(2)));
        }
        // Second pass over the subscriptions, reached only when the first wrote no event, so the
        // event array is filled from the start.
        for (uint32_t i = 0; i < nsubs; ++i) {
            const uint64_t s = in + 48ull * i;
            if (g.get<uint8_t>(s + 8) != 0) continue;
            const uint32_t id = g.get<uint32_t>(s + 16);
            if (id > 1) continue;
            const uint64_t timeout = g.get<uint64_t>(s + 24);
            const bool absolute = g.get<uint16_t>(s + 40) & 1;
            uint64_t rel = absolute ? 0 : timeout;
            if (absolute)
                rel = id == 0 ? (timeout > config_.realtime_ns ? timeout - config_.realtime_ns : 0)
                              : (timeout > mono_now ? timeout - mono_now : 0);
            // Ties are reported together: relative clocks of 5, 5 and 9 ms give two events, and
            // the 9 ms one is left for the guest to subscribe to again.
            if (rel <= *wake_in) event(g.get<uint64_t>(s), kSuccess, 0, 0);
        }
    }
    g.put<uint32_t>(nevents, count);
    return kSuccess;
}

// Runs one host function by its table index. The slots in a hold the parameters on entry, and a[0]
// receives the errno on return; proc_exit and traps leave by exception instead.
void WasiContext::call(uint32_t id, Caller& caller, uint64_t* a) {
    auto u = [&](int i) { return static_cast<uint32_t>(a[i]); };
    uint32_t r = kSuccess;
    // Looks up the guest memory, runs f on it and stores the errno. The lookup sits outside the
    // try block, and a missing memory traps whatever the arguments are.
    auto with_memory = [&](auto&& f) {
        Guest g = guest(caller);
        try {
            r = f(g);
        } catch (const Fault&) {
            r = kFault;
        }
    };
    auto need = [](const Guest& g, uint64_t p, uint64_t n) {
        if (!g.ok(p, n)) throw Fault{};
    };
    switch (static_cast<Id>(id)) {
        case ArgsGet:
            with_memory([&](Guest& g) {
                // Both cursors are 64-bit so that adding to a guest address near 4 GiB moves past
                // the memory and fails need(), instead of wrapping to 0.
                uint64_t argv = u(0), buf = u(1);
                for (const std::string& s : config_.args) {
                    need(g, argv, 4);
                    need(g, buf, s.size() + 1);
                    // Stores the string's guest address, then copies the string with its
                    // terminating NUL. For "a" and "bc" with buf at 100, the pointers are 100 and
                    // 102.
                    g.put<uint32_t>(argv, static_cast<uint32_t>(buf));
                    std::memcpy(g.mem + buf, s.c_str(), s.size() + 1);
                    argv += 4;
                    buf += s.size() + 1;
                }
                return kSuccess;
            });
            break;
        case ArgsSizesGet:
            with_memory([&](Guest& g) {
                // Both result pointers are checked before either is written, so a fault leaves no
                // half-written answer.
                need(g, u(0), 4);
                need(g, u(1), 4);
                uint32_t bytes = 0;
                // Must count the same bytes args_get writes, including one NUL per string: "a" and
                // "bc" give 2 arguments and 5 bytes.
                for (const std::string& s : config_.args) bytes += static_cast<uint32_t>(s.size() + 1);
                g.put<uint32_t>(u(0), static_cast<uint32_t>(config_.args.size()));
                g.put<uint32_t>(u(1), bytes);
                return kSuccess;
            });
            break;
        // The environment is reported as empty by environ_sizes_get, so there is nothing to write
        // here and the default success stands.
        case EnvironGet:
            break;
        case EnvironSizesGet:
            with_memory([&](Guest& g) {
                need(g, u(0), 4);
                need(g, u(1), 4);
                g.put<uint32_t>(u(0), 0);
                g.put<uint32_t>(u(1), 0);
                return kSuccess;
            });
            break;
        case ClockResGet:
        case ClockTimeGet: {
            const uint32_t clock_id = u(0);
            // Clocks 2 and 3 are the process and thread CPU time clocks of preview 1. They are
            // known but not offered, hence NOTSUP, while unknown ids get INVAL.
            if (clock_id == 2 || clock_id == 3) {
                r = kNotsup;
                break;
            }
            if (clock_id > 3) {
                r = kInval;
                break;
            }
            const uint32_t ptr = id == ClockResGet ? u(1) : u(2);
            // The resolution reported for both clocks is 1 ns; clock_time_get replaces it with the
            // time.
            uint64_t value = 1;
            if (id == ClockTimeGet) {
                // Realtime comes from the configuration and doesn't advance here. The monotonic
                // clock is the host's steady clock, the same one poll_oneoff compares absolute
                // timeouts with.
                value = clock_id == 0
                            ? config_.realtime_ns
                            : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::steady_clock::now().time_since_epoch())
                                                        .count());
            }
            with_memory([&](Guest& g) {
                need(g, ptr, 8);
                g.put<uint64_t>(ptr, value);
                return kSuccess;
            });
            break;
        }
        case FdAdvise:
        case FdAllocate:
            r = kBadf;
            break;
        case FdClose:
            if (Fd* f = stdio(u(0))) {
                // Closing only marks the entry, so later calls get BADF. Captured output stays
                // where it is.
                f->stream = -1;
            } else {
                r = kBadf;
            }
            break;
        case FdDatasync:
        case FdSync:
        case FdFilestatSetSize:
        case FdFilestatSetTimes:
            r = stdio(u(0)) ? kInval : kBadf;
            break;
        case FdFdstatGet: {
            Fd* f = stdio(u(0));
            if (!f) {
                r = kBadf;
                break;
            }
            with_memory([&](Guest& g) {
                // The fdstat record is 24 bytes: file type at 0, flags at 2, rights at 8 and
                // inheriting rights at 16, which stay zero.
                need(g, u(1), 24);
                std::memset(g.mem + u(1), 0, 24);
                g.put<uint8_t>(u(1), 0);  // filetype unknown
                g.put<uint16_t>(u(1) + 2, f->flags);
                g.put<uint64_t>(u(1) + 8, f->rights);
                return kSuccess;
            });
            break;
        }
        case FdFdstatSetFlags:
            if (Fd* f = stdio(u(0))) {
                f->flags = static_cast<uint16_t>(u(1));
            } else {
                r = kBadf;
            }
            break;
        case FdFdstatSetRights:
            if (Fd* f = stdio(u(0))) {
                // Rights can be dropped but not gained. Stdin starts with bits 1 and 27; asking
                // for bit 1 alone succeeds, while asking for bits 1 and 6 gives NOTCAPABLE and
                // changes nothing.
                if ((a[1] & ~f->rights) != 0) {
                    r = kNotcapable;
                } else {
                    f->rights = a[1];
                }
            } else {
                r = kBadf;
            }
            break;
        case FdFilestatGet: {
            if (!stdio(u(0))) {
                r = kBadf;
                break;
            }
            with_memory([&](Guest& g) {
                // The 64-byte filestat is all zeros, which means an unknown file type and size 0.
                need(g, u(1), 64);
                std::memset(g.mem + u(1), 0, 64);
                return kSuccess;
            });
            break;
        }
        case FdPread:
        case FdPwrite:
        case FdSeek:
        case FdTell:
            // Open standard streams have no position, so calls that seek or use an offset get
            // SPIPE.
            r = stdio(u(0)) ? kSpipe : kBadf;
            break;
        case FdPrestatGet:
        case FdPrestatDirName:
            // BADF for every descriptor tells the guest that there are no preopened directories; C
            // libraries probe upwards from 3 and stop at this answer.
            r = kBadf;
            break;
        case FdRead:
            with_memory([&](Guest& g) { return fd_read(g.mem, g.size, u(0), u(1), u(2), u(3)); });
            break;
        case FdWrite:
            with_memory([&](Guest& g) { return fd_write(g.mem, g.size, u(0), u(1), u(2), u(3)); });
            break;
        case FdReaddir:
            r = stdio(u(0)) ? kNotdir : kBadf;
            break;
        case FdRenumber: {
            Fd* from = stdio(u(0));
            Fd* to = stdio(u(1));
            if (!from || !to) {
                r = kBadf;
            } else if (from != to) {
                *to = *from;
                from->stream = -1;
            }
            break;
        }
        case PathCreateDirectory:
        case PathFilestatGet:
        case PathFilestatSetTimes:
        case PathLink:
        case PathOpen:
        case PathReadlink:
        case PathRemoveDirectory:
        case PathRename:
        case PathSymlink:
        case PathUnlinkFile:
            // Path calls need a directory descriptor and none can exist, so they fail before any
            // path is read from memory.
            r = kBadf;
            break;
        case PollOneoff:
            with_memory([&](Guest& g) { return poll_oneoff(caller, g.mem, g.size, u(0), u(1), u(2), u(3)); });
            break;
        case ProcExit: {
            const uint32_t code = u(0);
            // The code is unsigned, so an exit status of -1 arrives as 4294967295 and traps too.
            if (code >= 126)
                throw EngineError(EngineError::Kind::Trap,
                                  "exit with invalid exit status outside of [0..126)");
            // Even status 0 leaves by exception, because the guest must not run on after
            // proc_exit. The embedder tells it from a trap by the Exit kind and reads exit_code.
            EngineError e(EngineError::Kind::Exit, "Exited with i32 exit status " + std::to_string(code));
            e.exit_code = static_cast<int32_t>(code);
            throw e;
        }
        case ProcRaise:
            r = kNotsup;
            break;
        case SchedYield:
            break;
        case RandomGet:
            with_memory([&](Guest& g) {
                // The whole range is checked before the first byte is written. The bytes come from
                // a counter that carries on across calls, so the same sequence of calls gives the
                // same output.
                need(g, u(0), u(1));
                for (uint32_t i = 0; i < u(1); ++i)
                    g.mem[u(0) + i] = static_cast<uint8_t>(random_pos_++ % 32);
                return kSuccess;
            });
            break;
        case SockAccept:
        case SockRecv:
        case SockSend:
        case SockShutdown:
            r = kBadf;
            break;
        default:
            r = kNosys;
            break;
    }
    // Written last because a[0] is also the first parameter, which the cases above still read
    // through u(0).
    a[0] = r;
}

// Resolves a module's imports once, so that the result can be instantiated repeatedly without more
// name lookups. Any import that is not a WASI function of exactly the right type stops the link.
LinkedModule prelink(std::shared_ptr<const Module> module) {
    LinkedModule linked{module, {}};
    const auto& table = wasi_functions();
    for (const Import& im : module->imports) {
        auto it = std::find_if(table.begin(), table.end(),
                               [&](const WasiFunction& f) { return im.name == f.name; });
        if (im.module != "wasi_snapshot_preview1" || it == table.end())
            throw EngineError(EngineError::Kind::Link,
                              "unknown import: `" + im.module + "::" + im.name + "` has not been defined");
        // The kind is tested first because type_index is used as a function type only for function
        // imports.
        if (im.kind != ExternKind::Func || !(module->types[im.type_index] == it->type))
            throw EngineError(EngineError::Kind::Link,
                              "incompatible import type for `" + im.module + "::" + im.name + "`");
        // Ids are pushed in import order, with the table index serving as the Id that
        // WasiContext::call expects.
        linked.import_ids.push_back(static_cast<uint32_t>(it - table.begin()));
    }
    return linked;
}

// Creates one host function per import, in the module's import order, and instantiates the module
// with them.
Instance& instantiate_wasi(Store& store, const LinkedModule& linked, WasiContext& wasi) {
    std::vector<Extern> imports;
    for (uint32_t id : linked.import_ids) {
        // The lambda holds wasi by reference, so the context must outlive any call into the
        // instance. The id is captured by value because the loop variable changes.
        FuncInst* f = store.create_host_func(
            wasi_functions()[id].type, [&wasi, id](Caller& c, uint64_t* slots) { wasi.call(id, c, slots); });
        imports.push_back(Extern{ExternKind::Func, f});
    }
    return store.instantiate(linked.module, imports);
}

// Finds an exported function that takes and returns nothing. A missing name, an export of another
// kind and a different signature all give the same Link error.
FuncInst* get_typed_func_void(const Instance& instance, std::string_view name) {
    auto ex = instance.find_export(name);
    if (!ex || ex->kind != ExternKind::Func || !ex->func()->type->params.empty() ||
        !ex->func()->type->results.empty())
        throw EngineError(EngineError::Kind::Link,
                          "failed to find function export `" + std::string(name) + "`");
    return ex->func();
}

}  // namespace cv::wasm

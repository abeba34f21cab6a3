// The HTTP client against nginx on loopback, side by side with curl and wrk
// on the same files in the same run:
//   - a 1 GiB file read in 16 MiB Range GETs by 1, 4 and 16 coroutines
//     (curl: as many processes, each fetching its share of the ranges over
//     one keep-alive connection), GB/s;
//   - 100 KiB and 4 KiB files fetched by 64 coroutines for a fixed time
//     (wrk -t1 -c64), requests/s, with the client's CPU time per request.
// Files live on /dev/shm; nginx runs with its own config in a temp dir and
// is ended by its pid. Every phase stops by itself.
//
//   http_client_bench [seconds per small phase, default 3]
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/common/alog.h"
#include "runtime/net/http/client.h"
#include "runtime/thread/clock.h"
#include "runtime/thread/epoll.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu_local.h"

using namespace corvel;
using namespace corvel::net::http;

namespace {

// The 1 GiB file is split into 16 MiB ranges, which gives 64 range requests per large phase.
constexpr uint64_t kBigSize = 1ULL << 30;
constexpr uint64_t kRange = 16ULL << 20;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// User plus system CPU time of this process, across all its threads. RUSAGE_SELF leaves out child
// processes, so curl, wrk and nginx do not count.
double cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs a shell command and returns its stdout. If popen fails it returns an empty string, and the
// parsers below then find no marker and yield 0.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

struct Nginx {
    std::string dir;
    pid_t pid = -1;
    int port = 0;

    // Writes a private nginx config into a fresh temp dir, starts nginx in the foreground in a
    // forked child, and polls until it serves /small4k. That file must already exist under root.
    // The port comes from the pid: for example, pid 12345 gives port 32345.
    bool start(const std::string& root) {
        char tmpl[] = "/tmp/http-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return false;
        }
        dir = tmpl;
        port = 20000 + int(getpid() % 20000);
        std::ofstream conf(dir + "/nginx.conf");
        // Adds "user root" only when running as root. All pid, log and temp paths stay inside the
        // private dir.
        conf << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
             << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log warn;\n"
             << "events { worker_connections 4096; }\n"
             << "http { access_log off; sendfile on; keepalive_requests 10000000;\n"
             << "  client_body_temp_path " << dir << "/b; proxy_temp_path " << dir << "/p;\n"
             << "  fastcgi_temp_path " << dir << "/f; uwsgi_temp_path " << dir << "/u;\n"
             << "  scgi_temp_path " << dir << "/s;\n"
             << "  server { listen 127.0.0.1:" << port << " backlog=4096; root " << root
             << "; }\n}\n";
        conf.close();
        pid = fork();
        if (pid == 0) {
            std::string c = dir + "/nginx.conf";
            execlp("nginx", "nginx", "-p", dir.c_str(), "-c", c.c_str(), "-g", "daemon off;",
                   static_cast<char*>(nullptr));
            // Reached only if exec fails; the child exits at once without running the parent's
            // destructors.
            _exit(127);
        }
        // Up to 300 attempts with 10 ms sleeps between them. A false return leaves pid set, so the
        // destructor still stops the child.
        for (int i = 0; i < 300; ++i) {
            if (run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                    std::to_string(port) + "/small4k") == "200") {
                return true;
            }
            usleep(10000);
        }
        return false;
    }
    ~Nginx() {
        if (pid > 0) {
            // SIGQUIT asks nginx to shut down gracefully; waitpid then reaps it before the temp
            // dir is removed.
            kill(pid, SIGQUIT);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            run("rm -rf " + dir);
        }
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

// ---- the client side ----------------------------------------------------------

struct LargeJob {
    // Every job in a phase shares the client and the next counter. dst is that job's own 16 MiB
    // buffer, which each range overwrites.
    Client* client;
    std::string url;
    std::atomic<uint64_t>* next;
    char* dst = nullptr;
    uint64_t bytes = 0;
    int failures = 0;
};

void* large_worker(void* arg) {
    auto* job = static_cast<LargeJob*>(arg);
    char* dst = job->dst;
    char buf[16383];
    for (;;) {
        // Range indices are claimed dynamically from the shared counter. For example, i = 63
        // covers bytes 1056964608 to 1073741823, and i = 64 ends the worker.
        uint64_t i = job->next->fetch_add(1);
        if (i * kRange >= kBigSize) {
            break;
        }
        Operation op(job->client, buf, sizeof(buf), HttpMethod::GET, job->url);
        // HTTP byte ranges are inclusive, hence the minus 1 on the end offset.
        std::string range =
            "bytes=" + std::to_string(i * kRange) + "-" + std::to_string(i * kRange + kRange - 1);
        op.request.headers.insert("Range", range);
        // A failed request or a non-206 status counts a failure, and that range is not retried, so
        // the phase total then falls short of kBigSize.
        if (op.call() != 0 || op.status_code != 206) {
            ++job->failures;
            continue;
        }
        uint64_t got = 0;
        // Reads until the whole range has arrived. A short read counts a failure, but the bytes
        // already received are still added.
        while (got < kRange) {
            ssize_t n = op.response.read(dst + got, kRange - got);
            if (n <= 0) {
                ++job->failures;
                break;
            }
            got += uint64_t(n);
        }
        job->bytes += got;
    }
    return nullptr;
}

struct SmallJob {
    Client* client;
    std::string url;
    size_t size;
    uint64_t end;
    uint64_t requests = 0;
    int failures = 0;
};

void* small_worker(void* arg) {
    auto* job = static_cast<SmallJob*>(arg);
    std::unique_ptr<char[]> dst(new char[job->size]);
    char buf[16383];
    // Runs until the shared deadline on the runtime clock. The body is read into a buffer of
    // exactly the file's size.
    while (now_us() < job->end) {
        Operation op(job->client, buf, sizeof(buf), HttpMethod::GET, job->url);
        if (op.call() != 0 || op.status_code != 200) {
            ++job->failures;
            continue;
        }
        size_t got = 0;
        while (got < job->size) {
            ssize_t n = op.response.read(dst.get() + got, job->size - got);
            if (n <= 0) {
                ++job->failures;
                break;
            }
            got += size_t(n);
        }
        // Counted even when the body read above broke off, so such a request appears in both
        // requests and failures.
        ++job->requests;
    }
    return nullptr;
}

// Starts one joinable runtime thread per job, each with a 256 KiB stack, before joining any of
// them, so all jobs run concurrently. Each thread holds a pointer to its element, so the vector
// must not change until the joins finish.
template <typename Job>
void run_coroutines(std::vector<Job>& jobs, void* (*fn)(void*)) {
    std::vector<thread*> ths;
    for (auto& j : jobs) {
        thread* th = thread_create(fn, &j, 256 * 1024);
        thread_enable_join(th);
        ths.push_back(th);
    }
    for (auto* th : ths) {
        thread_join(th);
    }
}

double client_large(Client* c, const Nginx& ng, int n, double* cpu_per_req) {
    std::atomic<uint64_t> next{0};
    // One shared counter means the n coroutines split the 64 ranges between them by whoever is
    // free.
    std::vector<LargeJob> jobs(n, LargeJob{c, ng.url("/big"), &next});
    // Buffers made and touched before the clock starts, as a reader's pooled
    // buffers would be: page faults are not the client's cost.
    std::vector<std::unique_ptr<char[]>> buffers;
    for (auto& j : jobs) {
        buffers.emplace_back(new char[kRange]);
        memset(buffers.back().get(), 0, kRange);
        j.dst = buffers.back().get();
    }
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    run_coroutines(jobs, large_worker);
    double dt = seconds_since(t0);
    uint64_t bytes = 0;
    int fails = 0;
    for (auto& j : jobs) {
        bytes += j.bytes;
        fails += j.failures;
    }
    *cpu_per_req = (cpu_seconds() - cpu0) / double(kBigSize / kRange);
    if (fails != 0 || bytes != kBigSize) {
        printf("  client: %d failures, %llu bytes\n", fails, (unsigned long long)bytes);
    }
    return double(bytes) / dt / 1e9;
}

double client_small(Client* c, const Nginx& ng, const std::string& path, size_t size, double secs,
                    double* cpu_per_req) {
    // The end time set here is replaced below once the runtime clock has been refreshed.
    std::vector<SmallJob> jobs(64,
                               SmallJob{c, ng.url(path), size, now_us() + uint64_t(secs * 1e6)});
    update_now();  // the clock stood still while the peer ran
    // Each coroutine gets a deadline of secs from the refreshed clock, so the full phase length is
    // kept even after wrk ran.
    for (auto& j : jobs) {
        j.end = deadline_after(uint64_t(secs * 1e6));
    }
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    run_coroutines(jobs, small_worker);
    double dt = seconds_since(t0);
    uint64_t reqs = 0;
    int fails = 0;
    for (auto& j : jobs) {
        reqs += j.requests;
        fails += j.failures;
    }
    if (fails != 0) {
        printf("  client: %d failures\n", fails);
    }
    *cpu_per_req = reqs == 0 ? 0 : (cpu_seconds() - cpu0) / double(reqs);
    return double(reqs) / dt;
}

// ---- the peers ------------------------------------------------------------------

// n curl processes, each fetching every n-th range over one connection.
double curl_large(const Nginx& ng, int n, const std::string& dir) {
    // count is 64. Process p gets ranges p, p+n, p+2n and so on: with n = 4, p = 1 gets 1, 5, …,
    // 61, which is 16 ranges. In a curl config, "next" starts the options for the next URL.
    uint64_t count = kBigSize / kRange;
    for (int p = 0; p < n; ++p) {
        std::ofstream cfg(dir + "/curl" + std::to_string(p) + ".cfg");
        bool first = true;
        for (uint64_t i = uint64_t(p); i < count; i += uint64_t(n)) {
            if (!first) {
                cfg << "next\n";
            }
            first = false;
            cfg << "url = \"" << ng.url("/big") << "\"\nrange = \"" << i * kRange << "-"
                << i * kRange + kRange - 1 << "\"\noutput = \"/dev/null\"\nsilent\n";
        }
    }
    std::string cmd;
    for (int p = 0; p < n; ++p) {
        // Every curl runs in the background, and the shell's wait keeps run() blocked until the
        // last one exits, so the timing covers the slowest process.
        cmd += "curl -K " + dir + "/curl" + std::to_string(p) + ".cfg & ";
    }
    cmd += "wait";
    auto t0 = Clock::now();
    run(cmd);
    // The rate assumes all of kBigSize arrived; curl's results are not checked.
    return double(kBigSize) / seconds_since(t0) / 1e9;
}

double hget_large(const Nginx& ng, int n) {
    // Gives 0 when the /tmp/hget binary is not there, and that column then prints 0.
    if (access("/tmp/hget", X_OK) != 0) {
        return 0;
    }
    // Requests 64 ranges and stops; prints its own rate.
    std::string out = run("/tmp/hget -p " + std::to_string(ng.port) + " -c " + std::to_string(n) +
                          " -t 1 -u /big -S " + std::to_string(kBigSize) + " -r " +
                          std::to_string(kRange) + " -n 64 -d 30 2>&1");
    const char* p = strstr(out.c_str(), "body_GBps=");
    // Skips the 10 characters of "body_GBps=" to parse the number; if the marker is absent, the
    // result is 0.
    return p == nullptr ? 0 : atof(p + 10);
}

double wrk_small(const Nginx& ng, const std::string& path, double secs) {
    // wrk accepts only whole seconds, so int(secs) truncates: 2.5 becomes 2s.
    std::string out =
        run("wrk -t1 -c64 -d" + std::to_string(int(secs)) + "s " + ng.url(path) + " 2>&1");
    const char* p = strstr(out.c_str(), "Requests/sec:");
    // The 13 characters of "Requests/sec:" are skipped before parsing.
    return p == nullptr ? 0 : atof(p + 13);
}

}  // namespace

int main(int argc, char** argv) {
    double secs = argc > 1 ? atof(argv[1]) : 3;
    // Values out of range, including unparsable ones (atof gives 0), fall back to 3 seconds.
    if (secs < 1 || secs > 30) {
        secs = 3;
    }
    default_logger.m_level = kLogError;
    // The files sit on /dev/shm, so nginx serves them from memory. Their contents are random
    // bytes.
    char root_tmpl[] = "/dev/shm/http-bench-XXXXXX";
    if (mkdtemp(root_tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string root = root_tmpl;
    run("head -c " + std::to_string(kBigSize) + " /dev/urandom > " + root + "/big");
    run("head -c 102400 /dev/urandom > " + root + "/small100k");
    run("head -c 4096 /dev/urandom > " + root + "/small4k");
    int rc = 0;
    {
        // nginx is stopped and its dir removed when this block ends, before root itself is removed
        // below. On a failed start, returning also runs that destructor.
        Nginx ng;
        if (!ng.start(root)) {
            fprintf(stderr, "nginx did not start\n");
            run("rm -rf " + root);
            return 1;
        }
        // The runtime is set up here: vCPU, epoll master engine, then the client. Teardown at the
        // end of the block undoes these steps in reverse.
        vcpu_init();
        MasterEventEngine* engine = new_epoll_engine();
        set_master_engine(engine);
        std::unique_ptr<Client> client(new_http_client_impl());
        client->client_timeout(60ULL * 1000 * 1000);

        printf(
            "1 GiB in 16 MiB ranges      client GB/s   curl GB/s  ratio   hget GB/s  "
            "client CPU ms/req\n");
        // HTTP_BENCH_PHASE=small or large runs one half (for profiling).
        const char* phase = getenv("HTTP_BENCH_PHASE");
        // Unset runs both halves. "small" skips the large half, "large" skips the small half, and
        // any other value runs both.
        bool large = phase == nullptr || strcmp(phase, "small") != 0;
        bool small = phase == nullptr || strcmp(phase, "large") != 0;
        for (int n : {1, 4, 16}) {
            if (!large) {
                break;
            }
            double cpu = 0;
            double c = client_large(client.get(), ng, n, &cpu);
            double k = curl_large(ng, n, ng.dir);
            double h = hget_large(ng, n);
            // The ratio is client over curl, so above 1 means the client was faster; it is 0 when
            // curl measured nothing. CPU time is shown in milliseconds.
            printf("  %2d coroutines/streams     %8.2f    %8.2f  %5.2f   %8.2f   %8.2f\n", n, c, k,
                   k > 0 ? c / k : 0, h, cpu * 1e3);
        }
        printf(
            "64 concurrent, %gs each      client req/s  wrk req/s  ratio   client CPU "
            "us/req\n",
            secs);
        for (auto& f : {std::make_pair(std::string("/small100k"), size_t(102400)),
                        std::make_pair(std::string("/small4k"), size_t(4096))}) {
            if (!small) {
                break;
            }
            double cpu = 0;
            double c = client_small(client.get(), ng, f.first, f.second, secs, &cpu);
            double w = wrk_small(ng, f.first, secs);
            // The ratio is client over wrk, and CPU time per request is shown in microseconds.
            printf("  %-24s %10.0f  %10.0f  %5.2f   %8.1f\n", f.first.c_str(), c, w,
                   w > 0 ? c / w : 0, cpu * 1e6);
        }
        fflush(stdout);
        client.reset();
        vcpu_local_end_all();
        set_master_engine(nullptr);
        delete engine;
        vcpu_fini();
    }
    run("rm -rf " + root);
    return rc;
}

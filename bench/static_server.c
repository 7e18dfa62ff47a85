/* A loopback HTTP/1.1 server of preloaded bodies, for benchmarks of reading replies: it must never
 * be the bottleneck, so every body is read into memory at start and written with one header write
 * and as few body writes as the socket takes; connections are kept alive, one thread each.
 *
 *   static_server PORT_FILE MANIFEST
 *
 * MANIFEST holds one "REQUEST-TARGET<TAB>FILE" line per body. The server listens on an ephemeral
 * loopback port and writes its number to PORT_FILE once it accepts connections. Unknown targets get
 * a 404 and a line on standard error. */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

struct body {
    char* target;
    char* bytes;
    size_t size;
};

static struct body* bodies;
static size_t body_count;

static char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        perror(path);
        exit(1);
    }
    struct stat st;
    fstat(fileno(f), &st);
    char* bytes = malloc((size_t)st.st_size + 1);
    if (fread(bytes, 1, (size_t)st.st_size, f) != (size_t)st.st_size) {
        perror(path);
        exit(1);
    }
    fclose(f);
    *size = (size_t)st.st_size;
    return bytes;
}

static int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

static void* serve(void* arg) {
    int fd = (int)(long)arg;
    char buf[65536];
    size_t have = 0;
    for (;;) {
        char* end = NULL;
        while ((end = memmem(buf, have, "\r\n\r\n", 4)) == NULL) {
            if (have == sizeof buf) goto done;
            ssize_t r = read(fd, buf + have, sizeof buf - have);
            if (r <= 0) goto done;
            have += (size_t)r;
        }
        size_t head = (size_t)(end - buf) + 4;
        char* sp1 = memchr(buf, ' ', head);
        char* sp2 = sp1 ? memchr(sp1 + 1, ' ', head - (size_t)(sp1 + 1 - buf)) : NULL;
        if (!sp2) goto done;
        size_t tlen = (size_t)(sp2 - sp1 - 1);
        const struct body* found = NULL;
        for (size_t i = 0; i < body_count; ++i) {
            if (strlen(bodies[i].target) == tlen && memcmp(bodies[i].target, sp1 + 1, tlen) == 0) {
                found = &bodies[i];
                break;
            }
        }
        char header[256];
        if (found) {
            int n =
                snprintf(header, sizeof header,
                         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
                         found->size);
            if (write_all(fd, header, (size_t)n) || write_all(fd, found->bytes, found->size)) goto done;
        } else {
            fprintf(stderr, "static_server: no body for %.*s\n", (int)tlen, sp1 + 1);
            const char* nf =
                "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
            if (write_all(fd, nf, strlen(nf))) goto done;
        }
        memmove(buf, buf + head, have - head);
        have -= head;
    }
done:
    close(fd);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("usage: static_server PORT_FILE MANIFEST\n", stderr);
        return 2;
    }
    size_t msize = 0;
    char* manifest = read_file(argv[2], &msize);
    manifest[msize] = '\0';
    for (char* line = strtok(manifest, "\n"); line; line = strtok(NULL, "\n")) {
        char* tab = strchr(line, '\t');
        if (!tab) continue;
        *tab = '\0';
        bodies = realloc(bodies, (body_count + 1) * sizeof *bodies);
        bodies[body_count].target = line;
        bodies[body_count].bytes = read_file(tab + 1, &bodies[body_count].size);
        ++body_count;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (bind(s, (struct sockaddr*)&addr, sizeof addr) || listen(s, 64)) {
        perror("bind");
        return 1;
    }
    socklen_t len = sizeof addr;
    getsockname(s, (struct sockaddr*)&addr, &len);
    FILE* pf = fopen(argv[1], "w");
    fprintf(pf, "%d\n", ntohs(addr.sin_port));
    fclose(pf);
    for (;;) {
        int c = accept(s, NULL, NULL);
        if (c < 0) continue;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pthread_t t;
        pthread_create(&t, NULL, serve, (void*)(long)c);
        pthread_detach(t);
    }
}

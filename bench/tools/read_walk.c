// Limits of the benchmark. Reads every file of a list with N threads and throws the bytes
// away: whatever an archiver does, it cannot be faster than reading its input once. With
// "deflate" (built with -DWITH_ISAL -lisal), each file is also read whole and given the
// CRC-32 and the one-call level-0 deflate of the compression workers, with no claim
// window, no ordering and no archive: what four workers could do if nothing held them back.
//
// Usage: read_walk THREADS LIST [deflate]   (LIST: file paths separated by NUL bytes)
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef WITH_ISAL
#include <isa-l.h>
#endif

enum { kBufferBytes = 4 << 20 };

static char** paths;
static size_t pathCount;
static atomic_size_t nextPath;
static atomic_ullong totalBytes;
static atomic_int failures;
static int deflateFiles;
static atomic_ullong deflatedBytes;

// CRC and one stateless level-0 deflate per file, as the workers do; a file above the
// buffer size (streamed by vemra-zip) is done the same way, one buffer at a time.
static unsigned long long DeflateFile(int fd, char* buffer, char* output, size_t outputSize) {
  unsigned long long total = 0;
#ifdef WITH_ISAL
  uint32_t crc = 0;
  for (;;) {
    size_t length = 0;
    ssize_t count = 0;
    while (length < kBufferBytes &&
           (count = read(fd, buffer + length, kBufferBytes - length)) > 0) {
      length += (size_t)count;
    }
    if (count < 0) atomic_fetch_add(&failures, 1);
    if (length == 0 && total > 0) break;
    struct isal_zstream stream;
    isal_deflate_stateless_init(&stream);
    stream.level = 0;
    stream.gzip_flag = IGZIP_DEFLATE;
    stream.end_of_stream = 1;
    stream.next_in = (uint8_t*)buffer;
    stream.avail_in = (uint32_t)length;
    stream.next_out = (uint8_t*)output;
    stream.avail_out = (uint32_t)outputSize;
    crc = crc32_gzip_refl(crc, (uint8_t*)buffer, length);
    if (isal_deflate_stateless(&stream) == COMP_OK) {
      atomic_fetch_add(&deflatedBytes, outputSize - stream.avail_out);
    }
    total += length;
    if (length < kBufferBytes) break;
  }
  // Keeps the CRC from being optimised away.
  if (crc == 1) atomic_fetch_add(&deflatedBytes, 0);
#else
  (void)fd, (void)buffer, (void)output, (void)outputSize;
#endif
  return total;
}

static void* ReadFiles(void* unused) {
  (void)unused;
  char* buffer = malloc(kBufferBytes);
  const size_t outputSize = kBufferBytes + kBufferBytes / 8 + 1024;
  char* output = deflateFiles ? malloc(outputSize) : NULL;
  if (buffer == NULL || (deflateFiles && output == NULL)) {
    atomic_fetch_add(&failures, 1);
    return NULL;
  }
  unsigned long long bytes = 0;
  for (;;) {
    const size_t index = atomic_fetch_add(&nextPath, 1);
    if (index >= pathCount) break;
    const int fd = open(paths[index], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      atomic_fetch_add(&failures, 1);
      continue;
    }
    if (deflateFiles) {
      bytes += DeflateFile(fd, buffer, output, outputSize);
    } else {
      ssize_t count;
      while ((count = read(fd, buffer, kBufferBytes)) > 0) bytes += (unsigned long long)count;
      if (count < 0) atomic_fetch_add(&failures, 1);
    }
    close(fd);
  }
  free(output);
  free(buffer);
  atomic_fetch_add(&totalBytes, bytes);
  return NULL;
}

static char* ReadList(const char* listPath, size_t* size) {
  FILE* list = fopen(listPath, "rb");
  if (list == NULL) return NULL;
  size_t capacity = 1 << 20;
  char* text = malloc(capacity + 1);
  *size = 0;
  size_t got;
  while (text != NULL && (got = fread(text + *size, 1, capacity - *size, list)) > 0) {
    *size += got;
    if (*size == capacity) {
      capacity *= 2;
      char* grown = realloc(text, capacity + 1);
      if (grown == NULL) free(text);
      text = grown;
    }
  }
  fclose(list);
  if (text != NULL) text[*size] = 0;
  return text;
}

int main(int argc, char** argv) {
  deflateFiles = argc == 4 && strcmp(argv[3], "deflate") == 0;
  if (argc < 3 || argc > 4 || atoi(argv[1]) < 1 || (argc == 4 && !deflateFiles)) {
    fprintf(stderr, "usage: read_walk THREADS LIST [deflate]\n");
    return 2;
  }
#ifndef WITH_ISAL
  if (deflateFiles) {
    fprintf(stderr, "read_walk: built without isa-l\n");
    return 2;
  }
#endif
  const int threadCount = atoi(argv[1]);
  size_t size = 0;
  char* text = ReadList(argv[2], &size);
  if (text == NULL) {
    perror(argv[2]);
    return 1;
  }
  for (size_t i = 0; i < size; ++i) pathCount += text[i] == 0 || i + 1 == size;
  paths = malloc((pathCount + 1) * sizeof(char*));
  pthread_t* threads = malloc((size_t)threadCount * sizeof(pthread_t));
  if (paths == NULL || threads == NULL) return 1;
  pathCount = 0;
  for (size_t start = 0; start < size;) {
    paths[pathCount++] = text + start;
    start += strlen(text + start) + 1;
  }
  for (int i = 0; i < threadCount; ++i) pthread_create(&threads[i], NULL, ReadFiles, NULL);
  for (int i = 0; i < threadCount; ++i) pthread_join(threads[i], NULL);
  printf("%zu files, %llu bytes, %llu deflated bytes\n", pathCount,
         (unsigned long long)atomic_load(&totalBytes),
         (unsigned long long)atomic_load(&deflatedBytes));
  return atomic_load(&failures) == 0 ? 0 : 1;
}

// Whole-file reads and writes and base names.
#include <memory>
#include <string.h>
#include <sys/stat.h>

#include "err_utl.h"
#include "file_utl.h"
#include "mem_alloc.h"

static constexpr char kModule[] = "file_func";

using StreamOwner = std::unique_ptr<FILE, int (*)(FILE*)>;

// Returns the text after the last '/' or '\\', the whole path when there is none, and NULL for
// NULL: "a/b\\c.txt" gives "c.txt".
const char* FILE_BaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; p && *p; p++) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

// Looks at no more than count characters, stopping early at a NUL. Returns the text after the last
// '.', or NULL: "a.b.c" with count 5 gives "c".
const char* FILE_ExtPos(const char* text, int count)
{
    const char* ext = nullptr;
    for (int i = 0; text && i < count && text[i]; i++) {
        if (text[i] == '.') {
            ext = text + i + 1;
        }
    }
    return ext;
}

// out points into path and is not terminated at len. "dir/x.tar.gz" gives "x.tar" with len 5, and
// a NULL path gives NULL with len 0.
int FILE_GetBaseNameNoExt(const char* path, LSTR* out)
{
    const char* base = FILE_BaseName(path);
    const char* dot = base ? strrchr(base, '.') : nullptr;
    out->data = base;
    out->len = base ? (uint32_t)(dot ? dot - base : (ptrdiff_t)strlen(base)) : 0;
    return 0;
}

// Measures by seeking to the end and then restores the caller's position. If any step fails, the
// result is -1.
int64_t FILE_GetFpSize(FILE* fp)
{
    off_t pos = ftello(fp);
    if (pos < 0 || fseeko(fp, 0, SEEK_END) != 0) {
        return -1;
    }
    off_t size = ftello(fp);
    if (fseeko(fp, pos, SEEK_SET) != 0) {
        return -1;
    }
    return size;
}

// On success blob owns a MEM_Malloc buffer of size + extra bytes, and blob->size leaves extra out.
// On every failure blob stays NULL with size 0.
int FILE_LoadFile(const char* path, FILE_BLOB* blob, uint32_t extra)
{
    blob->data = nullptr;
    blob->size = 0;
    StreamOwner fp(path ? fopen(path, "rb") : nullptr, fclose);
    if (!fp) {
        return -1;
    }
    // A directory opens as a stream too, with a meaningless size.
    struct stat st;
    if (fstat(fileno(fp.get()), &st) != 0 || S_ISDIR(st.st_mode)) {
        return -1;
    }
    int64_t size = FILE_GetFpSize(fp.get());
    if (size < 0) {
        return -1;
    }
    // At least one byte, so that an empty file still gives a valid blob.
    size_t total = (size_t)size + extra;
    // An empty file with extra 0 still gets 1 byte, while its size stays 0.
    char* data = (char*)MEM_Malloc(total ? total : 1, kModule, __LINE__);
    if (!data) {
        return -1;
    }
    if (size > 0 && fread(data, 1, (size_t)size, fp.get()) != (size_t)size) {
        MEM_Free(data, kModule, __LINE__);
        return -1;
    }
    // With extra 1, as FILE_LoadFileStr passes, the content ends in a NUL.
    memset(data + size, 0, extra);
    blob->data = data;
    blob->size = size;
    return 0;
}

int FILE_LoadFileRaw(const char* path, FILE_BLOB* blob) { return FILE_LoadFile(path, blob, 0); }

int FILE_LoadFileStr(const char* path, FILE_BLOB* blob) { return FILE_LoadFile(path, blob, 1); }

int FILE_MemTo(const char* path, void* buffer, int size)
{
    StreamOwner fp(path ? fopen(path, "rb") : nullptr, fclose);
    if (!fp) {
        ERR_Set(-5, nullptr, kModule, "FILE_MemTo", 96);
        return -5;
    }
    int64_t file_size = FILE_GetFpSize(fp.get());
    // The smaller of the file size and the buffer size: a 100-byte file with size 64 gives 64.
    int count = file_size < size ? (int)file_size : size;
    // An empty file, a size below 1 or a size read failure (-1) is returned as it is, with no
    // error record.
    if (count < 1) {
        return count;
    }
    if (fread(buffer, 1, (size_t)count, fp.get()) != (size_t)count) {
        ERR_Set(-1, nullptr, kModule, "FILE_MemTo", 105);
        return -1;
    }
    return count;
}

static int _file_write_fail(int code, const char* text, const char* path, int line)
{
    char info[256];
    // The text followed by the path, cut to 255 characters.
    snprintf(info, sizeof(info), "%s%s", text, path);
    ERR_Set(code, info, kModule, "FILE_WriteFile", line);
    return code;
}

// The data is on its way to the disk only when the final flush and close
// succeed: a full disk shows up there, not in fwrite.
int FILE_WriteFile(const char* path, const void* data, uint32_t len)
{
    FILE* fp = path ? fopen(path, "wb+") : nullptr;
    if (!fp) {
        return _file_write_fail(-1, "Can't open file ", path ? path : "(null)", 122);
    }
    // A length of 0 counts as written, and fwrite is not called.
    bool written = len == 0 || fwrite(data, 1, len, fp) == len;
    // The flush is tried even after a failed fwrite.
    written = fflush(fp) == 0 && written;
    // fclose always runs first, so the stream is released on the failure path too.
    if (fclose(fp) != 0 || !written) {
        return _file_write_fail(-28, "Can't wiret to file ", path, 132);
    }
    return 0;
}

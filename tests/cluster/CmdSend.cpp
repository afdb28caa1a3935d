// cmdsend CODE NAME [--get REQ OUT | --put HEADER TEXT OUT] [ARG...]: one
// command request with any code and name, as a program that the daemon
// serves would send it; prints the result and exits with it (0 to 255). For
// requests no shipped program makes.
//   --get  at the daemon's callback sends the file REQ as one block, then
//          writes every block the daemon sends, until its empty block, to OUT.
//   --put  sends HEADER as one block, TEXT in blocks of up to 1024 bytes and
//          an empty block, then writes the daemon's blocks to OUT: until its
//          empty block, or the block after a line that starts "success.".

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cfgmgr/cmdclient/ClientAttach.h"
#include "cfgmgr/cmdclient/ClientIO.h"
#include "cfgmgr/cmdclient/CmdClient.h"
#include "classes/basic/Catalog.h"
#include "platform/cxi/cxiDevice.h"

namespace {

CmdClient client;
std::string mode, reqPath, textPath, outPath;

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int sendBlock(const std::string& data) {
  return cmdclient::orvoCmdConnSendData(client.connSock, data.data(), int(data.size()));
}

// The daemon's blocks, each written whole to OUT, until its empty block or,
// with afterSuccess, the block that follows a "success." line.
int receiveBlocks(bool afterSuccess) {
  FILE* out = fopen(outPath.c_str(), "wb");
  if (out == nullptr) return 1;
  bool success = false;
  int rc = 0;
  for (;;) {
    char* data = nullptr;
    int len = 0;
    rc = cmdclient::orvoCmdConnRecvData(client.connSock, &data, &len);
    if (rc != 0 && rc != 2) break;
    rc = 0;
    if (len > 0) fwrite(data, 1, size_t(len), out);
    const bool isSuccess = afterSuccess && len >= 8 && strncmp(data, "success.", 8) == 0;
    free(data);
    if (success || len == 0) break;
    success = isSuccess;
  }
  fclose(out);
  return rc;
}

int callback(uint32_t) {
  if (mode == "--get") {
    if (sendBlock(fileText(reqPath)) != 0) return 74;
    return receiveBlocks(false);
  }
  if (mode == "--put") {
    if (sendBlock(fileText(reqPath)) != 0) return 74;
    const std::string text = fileText(textPath);
    for (size_t at = 0; at < text.size(); at += 1024)
      if (sendBlock(text.substr(at, 1024)) != 0) return 74;
    if (sendBlock("") != 0) return 74;
    return receiveBlocks(true);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: cmdsend CODE NAME [--get REQ OUT | --put HEADER TEXT OUT] [ARG...]\n");
    return 2;
  }
  if (Errno rc = cxiReserveAddressSpace()) {
    fprintf(stderr, "cmdsend: cannot reserve the shared window: %s\n", strerror(rc));
    return 1;
  }
  InitVorleNLS();
  const char* name = argv[2];
  int first = 3;
  if (argc >= 6 && strcmp(argv[3], "--get") == 0) {
    mode = argv[3];
    reqPath = argv[4];
    outPath = argv[5];
    first = 6;
  } else if (argc >= 7 && strcmp(argv[3], "--put") == 0) {
    mode = argv[3];
    reqPath = argv[4];
    textPath = argv[5];
    outPath = argv[6];
    first = 7;
  }
  checkDaemon();
  // The program's own vector: its name, then the remaining arguments.
  argv[first - 1] = argv[0];
  const int rc = runCommand(&client, atoi(argv[1]), name, argc - first + 1, argv + first - 1,
                            callback);
  printf("result %d\n", rc);
  return rc & 0xFF;
}

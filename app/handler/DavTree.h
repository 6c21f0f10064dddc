// The methods that change the share's tree: MKCOL, DELETE, COPY and MOVE, each through the
// path gate, never reaching the program's own files or hidden paths, never through a link
// out of the root. Plain functions over TDavRequest; connection threads.
#pragma once

struct TDavRequest;

void ServeMkcol(TDavRequest& Dav);
void ServeDelete(TDavRequest& Dav);
void ServeCopy(TDavRequest& Dav);
void ServeMove(TDavRequest& Dav);

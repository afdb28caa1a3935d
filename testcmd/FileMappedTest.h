#pragma once
// "ismapped sgName inodeNum [map|unmap]": the file's inode read under its
// inode lock in ro (the file made a cached one), its mapping mark set or
// cleared here when asked, then the mapping query of every node:
// "ismapped INO: err E mapped M asked N", N the holders it sent to. False
// for a line it does not take.

bool runFileMappedTest(const char* rest);

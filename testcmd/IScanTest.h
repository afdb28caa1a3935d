#pragma once
// The debug console's inode-scan commands (IScanTest.cpp); each false
// when the line is not one it takes.
//   iscanpref [depth [threads]]   a depth of 0 or more sets the read-ahead
//                                 depth and thread count (threads -1 when
//                                 absent), then the inode-scan state
//   iscan clock MS|real           the scans' clock held at MS milliseconds
//                                 (from a fixed start), or the time of day
//   iscan hold on|off             read-ahead threads held before their read
//   iscan recycle                 idle scans recycled as the periodic sync does
//   iscan steal ID B PASS [busy] [history]   the steal callback on block B's
//                                 buffer of scan ID
//   iscan use|unuse SG            a use of SG kept with its files open, as a
//                                 mount keeps one, or given back
//   iscan bench (scan|sync) SG N US   N inode-file blocks of SG read by
//                                 scans with read-ahead or one after another
//                                 through readBlock, US microseconds of busy
//                                 work after each, timed
bool runIScanPref(const char* rest);
bool runIScanTest(const char* rest);

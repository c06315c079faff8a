// The folder scan: the first stage of a pipeline run.
//
// RunScanner walks the run's folder in sorted order, counts every file whose
// extension is ".xml" (letters compared without regard to case), judges it
// by its head, passes over the documents whose base names the session
// already records as sent, and puts the full path of every other document
// on the run's path queue, in walk order.
//
// The heads of up to 16 files of one folder are read in a row, each file
// opened, read once and closed before the next, and then those files are
// counted, judged and queued in walk order. So a head is read a little
// before its file's turn; the counters, the sent decision and the queue
// still follow the walk file by file, and a scanner held up by a full
// queue has read at most 15 heads past the file it waits with.
//
// Every ignored file is counted by its reason as well (message, other XML,
// empty, unreadable), and the "other" ones by their document kind
// (DetectDocKind) when that is a fiscal one. With a run report, each file
// gets its row: at once when the scan settles it, through the report's side
// table when it is queued. The verdict is ClassifyXML's alone; the kind is
// read after it, from the same head, and decides nothing.
//
// Only regular files and links to regular files are opened. Any other entry
// named like an XML file (FIFO, socket, device, link to a folder, dangling
// link) counts as scanned and ignored without being opened, so the scan
// never blocks on one.
//
// Thread contract: RunScanner is the body of one task per run. It changes
// the run's counters with single atomic additions and stores scanDone once;
// it calls the run report (which has a lock of its own) holding no lock;
// it holds Pipeline::mu only around each SentFiles lookup and the store of
// rootError (never while reading a file or waiting on the queue) and takes
// no other lock then.
#ifndef VORTANEXA_PIPELINE_SCANNER_H_
#define VORTANEXA_PIPELINE_SCANNER_H_

#include <string>

#include "pipeline/pipeline.h"
#include "pipeline/queue.h"

namespace vx {

// Walks the run's folder and feeds `pathQueue`, waiting while the queue is
// full. When the walk has ended it stores true in the run's scanDone
// counter, then closes
// `pathQueue`, then calls producerGroup.Done(), in that order. Failures of
// the walk and of single files are only counted (as ignored, for files
// whose head cannot be read), never reported; the one exception is a
// failure of the root folder itself, kept in p.rootError (first one wins)
// so that the run does not end as a clean one.
// REQUIRES: the caller has counted this task in `producerGroup`.
void RunScanner(Pipeline& p, BoundedQueue<QueuedFile>& pathQueue, WaitGroup& producerGroup);

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_SCANNER_H_

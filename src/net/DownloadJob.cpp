/*
 * Tells a file job from the others and picks the size limit its answer must keep to.
 */
#include "net/DownloadJob.h"

#include "net/Download.h"

#include <algorithm>

bool TDownloadRequest::FileJob() const
{
    return jobType == TDownloadThread::do_get_inet_file;
}

qint64 TDownloadRequest::SizeLimit() const
{
    if (!FileJob())
        return limits.maxTextSize;
    return maxFileSize > 0 ? std::min(maxFileSize, limits.maxFileSize) : limits.maxFileSize;
}

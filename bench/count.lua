-- Bounds a wrk run by its number of answers as well as by its duration (bench/run.py, the
-- cookie-less workload): each of the COUNT_THREADS threads stops once it has had its share of
-- COUNT_LIMIT answers, and leaves the file COUNT_DONE<thread number>. wrk itself waits out its
-- duration: the driver ends it (SIGINT, after which wrk prints its figures) once every thread
-- has left its file. Every thread has a Lua state of its own, hence a count of its own.
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("number", threads)
end

local share = math.ceil(tonumber(os.getenv("COUNT_LIMIT")) / tonumber(os.getenv("COUNT_THREADS")))
local answered = 0

function response(status, headers, body)
  answered = answered + 1
  if answered == share then
    local done = io.open(os.getenv("COUNT_DONE") .. number, "w")
    done:close()
    wrk.thread:stop()
  end
end

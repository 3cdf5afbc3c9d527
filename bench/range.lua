-- wrk script: every request asks for one random 64 KiB range of a file of RANGE_FILE_SIZE
-- bytes (the 1 GiB fixture by default), as a media player seeking or a download manager
-- fetching pieces would.
local size = tonumber(os.getenv("RANGE_FILE_SIZE")) or 1073741824
local span = 65536

function setup(thread)
  thread:set("seed", math.random(1, 1000000))
end

function init(args)
  math.randomseed(os.time() + (seed or 0))
end

function request()
  local first = math.random(0, size - span)
  return wrk.format(nil, nil, { ["Range"] = "bytes=" .. first .. "-" .. (first + span - 1) })
end

-- wrk script: the 200 thumbnails in turn, each thread from its own start. THUMB_FORMAT is the
-- path with a %04d for the photo's number; THUMB_ACCEPT the Accept header a browser sends.
local format = os.getenv("THUMB_FORMAT") or "/Bench/photos/IMG_%04d.jpg?thumb"
local accept = os.getenv("THUMB_ACCEPT") or "image/webp,*/*"
local count = 200
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("start", counter * 37)
end

function init(args)
  position = start or 0
end

function request()
  position = (position + 1) % count
  return wrk.format("GET", string.format(format, position), { ["Accept"] = accept })
end

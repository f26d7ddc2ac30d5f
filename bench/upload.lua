-- wrk script for scripts/bench.sh: uploads one file per request, to sitedrop as a form or to nginx as a PUT,
-- or as a resumable upload (tus 1.0.0) made and finished by one request, and checks every answer.
--
-- Arguments after wrk's "--", as key=value:
--   form=multipart|put  multipart: POST /upload with the directory field first and the file second;
--                       put: PUT /DIR/NAME with the raw bytes
--                       tus: POST PATH with the whole file as its body (creation-with-upload), the name and
--                       the directory in Upload-Metadata; a success answer is 201 with an Upload-Offset
--                       of the file's length (names=new only)
--   names=new|same      new: a new name for every request; same: one name replaced by every request
--   payload=FILE        the file's bytes
--   host=VALUE          the Host header (sitedrop picks its site section by it)
--   dir=NAME            the directory the files go to
--   marker=TEXT         multipart only: a success answer is status 200 with TEXT in its body
--   path=PATH           tus only: the creation URL's path
--
-- With names=new every file is named tNN-NNNNNNNNN.bin (thread, counter; always 17 bytes) and its content
-- is that name, a line feed, then the payload from byte 19 on: the length stays the payload's, and
-- scripts/bench.sh can tell from a stored file's name which bytes it must hold, so bytes that land in
-- another request's file are caught too. With names=same the content is the payload as it is.
--
-- done() prints one line that scripts/bench.sh reads:
--   BENCH requests=N duration_us=N p99_us=N bad=N errors=N first_bad=...
-- bad counts answers that are not a success; errors counts socket errors and timeouts.

local threads = {}
local next_id = 1

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end

local function Args(list)
  local a = {}
  for _, arg in ipairs(list) do
    local key, value = arg:match("^([^=]+)=(.*)$")
    if not key then error("bad argument: " .. arg) end
    a[key] = value
  end
  for _, key in ipairs({ "form", "names", "payload", "host", "dir" }) do
    if not a[key] then error("missing argument: " .. key) end
  end
  return a
end

local function ReadFile(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  return data
end

local kNameLength = 17  -- "t%02d-%09d.bin"
local kBoundary = "----sitedropBench7MA4YWxkTrZu0gW"

local form, names, host, dir, marker, path
local payload, payload_tail
local counter = 0
local fixed_request

local kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

local function Base64(text)
  local out = {}
  for i = 1, #text, 3 do
    local a, b, c = text:byte(i, i + 2)
    local n = a * 65536 + (b or 0) * 256 + (c or 0)
    local digits = {}
    for k = 1, 4 do
      local v = math.floor(n / 64 ^ (4 - k)) % 64
      digits[k] = kBase64:sub(v + 1, v + 1)
    end
    if not b then digits[3] = "=" end
    if not c then digits[4] = "=" end
    out[#out + 1] = table.concat(digits)
  end
  return table.concat(out)
end

local dir_base64

-- The request for one file: pieces joined once, so a 1 MiB body is copied once per request here.
local function Build(name, content_head)
  local length = #payload
  if form == "tus" then
    return table.concat({ "POST ", path, " HTTP/1.1\r\nHost: ", host, "\r\nTus-Resumable: 1.0.0\r\nUpload-Length: ",
      tostring(length), "\r\nUpload-Metadata: filename ", Base64(name), ",dir ", dir_base64,
      "\r\nContent-Type: application/offset+octet-stream\r\nContent-Length: ", tostring(length), "\r\n\r\n",
      content_head, payload_tail })
  end
  if form == "put" then
    return table.concat({ "PUT /", dir, "/", name, " HTTP/1.1\r\nHost: ", host, "\r\nContent-Length: ",
      tostring(length), "\r\n\r\n", content_head, content_head == "" and payload or payload_tail })
  end
  local head = "--" .. kBoundary .. "\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\n" .. dir ..
    "\r\n--" .. kBoundary .. "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" .. name ..
    "\"\r\nContent-Type: application/octet-stream\r\n\r\n"
  local tail = "\r\n--" .. kBoundary .. "--\r\n"
  return table.concat({ "POST /upload HTTP/1.1\r\nHost: ", host,
    "\r\nContent-Type: multipart/form-data; boundary=", kBoundary, "\r\nContent-Length: ",
    tostring(#head + length + #tail), "\r\n\r\n", head, content_head,
    content_head == "" and payload or payload_tail, tail })
end

function init(args)
  local a = Args(args)
  form, names, host, dir, marker, path = a.form, a.names, a.host, a.dir, a.marker, a.path
  if form ~= "multipart" and form ~= "put" and form ~= "tus" then error("form must be multipart, put or tus") end
  if form == "tus" and (names ~= "new" or not path) then error("tus needs names=new and path") end
  dir_base64 = Base64(dir)
  if names ~= "new" and names ~= "same" then error("names must be new or same") end
  if form == "multipart" and not marker then error("missing argument: marker") end
  payload = ReadFile(a.payload)
  if #payload <= kNameLength + 1 then error("payload too short") end
  payload_tail = payload:sub(kNameLength + 2)
  if names == "same" then fixed_request = Build("same.bin", "") end
  bad, first_bad = 0, ""
end

function request()
  if fixed_request then return fixed_request end
  counter = counter + 1
  local name = string.format("t%02d-%09d.bin", id, counter)
  return Build(name, name .. "\n")
end

function response(status, headers, body)
  local ok
  if form == "multipart" then
    ok = status == 200 and body ~= nil and body:find(marker, 1, true) ~= nil
  elseif form == "tus" then
    local offset
    for key, value in pairs(headers) do
      if key:lower() == "upload-offset" then offset = value end
    end
    ok = status == 201 and offset == tostring(#payload)
  else
    ok = status == 201 or status == 204
  end
  if not ok then
    bad = bad + 1
    if first_bad == "" then
      first_bad = (tostring(status) .. " " .. (body or "")):sub(1, 300):gsub("[\r\n]+", " ")
    end
  end
end

function done(summary, latency, requests)
  local bad_total, first = 0, ""
  for _, thread in ipairs(threads) do
    bad_total = bad_total + thread:get("bad")
    if first == "" then first = thread:get("first_bad") end
  end
  local e = summary.errors
  io.write(string.format("BENCH requests=%d duration_us=%d p99_us=%d bad=%d errors=%d first_bad=%s\n",
    summary.requests, summary.duration, latency:percentile(99.0), bad_total,
    e.connect + e.read + e.write + e.timeout, first))
end

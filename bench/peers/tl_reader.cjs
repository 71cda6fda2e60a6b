// Peer of the TL decoder: mtcute's TL reader (@mtcute/tl-runtime) with the
// reader map of the schema package the build pins (@mtcute/tl), decoding the
// same reply bytes as ours.
//
//   node tl_reader.cjs PEERS_DIR REPLY.bin ITERATIONS ROUNDS
//
// Prints one JSON object: the median over ROUNDS of the time of one decode
// (microseconds), each round ITERATIONS decodes; a first round warms the JIT
// and is not counted. PEERS_DIR is where bench/peers/setup installed them.
'use strict'
const fs = require('fs')
const path = require('path')
const { pathToFileURL } = require('url')

async function main() {
    const [peersDir, replyFile, iterationsText, roundsText] = process.argv.slice(2)
    const modules = path.join(path.resolve(peersDir), 'node_modules', '@mtcute')
    // The runtime's ES module build (its CommonJS one is deprecated).
    const runtime = pathToFileURL(path.join(modules, 'tl-runtime', 'index.js')).href
    const { TlBinaryReader } = await import(runtime)
    const { __tlReaderMap } = require(path.join(modules, 'tl', 'binary', 'reader.js'))

    const data = new Uint8Array(fs.readFileSync(replyFile))
    const iterations = Number(iterationsText)
    const rounds = Number(roundsText)
    let sink = 0
    const perDecode = []
    for (let r = 0; r <= rounds; r++) {
        const t0 = process.hrtime.bigint()
        for (let i = 0; i < iterations; i++) {
            const obj = TlBinaryReader.deserializeObject(__tlReaderMap, data)
            sink += obj.messages.length
        }
        const us = Number(process.hrtime.bigint() - t0) / 1000 / iterations
        if (r > 0) perDecode.push(us)
    }
    perDecode.sort((a, b) => a - b)
    const check = TlBinaryReader.deserializeObject(__tlReaderMap, data)
    console.log(JSON.stringify({
        us_per_decode: perDecode[Math.floor(perDecode.length / 2)],
        messages: check.messages.length,
        chats: check.chats.length,
        users: check.users.length,
        type: check._,
        sink,
    }))
}

main().catch((e) => {
    console.error(e)
    process.exit(1)
})

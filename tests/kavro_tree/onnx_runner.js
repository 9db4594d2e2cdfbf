// Runs ONNX models in onnxruntime-node for the ONNX export's tests.
//
//   node onnx_runner.js JOBS.json
//
// JOBS.json lists {"model": path, "rows": path, "n_rows": N, "n_features": F,
// "output": path}: `rows` holds N * F little-endian float32 values, row by
// row; each job's output is written as JSON {NAME: {"dims": [...], "data":
// [...]}, ...}, one entry per output of the model, data flat in row-major
// order (int64 and string values as strings, float32 values as numbers, which
// JSON gives back exactly). Errors go to stderr with exit 1.
'use strict';

const fs = require('fs');
const ort = require('onnxruntime-node');

async function run(job) {
  const session = await ort.InferenceSession.create(job.model);
  const bytes = fs.readFileSync(job.rows);
  const values = new Float32Array(bytes.buffer, bytes.byteOffset, job.n_rows * job.n_features);
  const input = new ort.Tensor('float32', values, [job.n_rows, job.n_features]);
  const feeds = {};
  feeds[session.inputNames[0]] = input;
  const results = await session.run(feeds);
  const outputs = {};
  for (const name of session.outputNames) {
    const tensor = results[name];
    const numbers = tensor.type === 'float32' || tensor.type === 'float64';
    outputs[name] = {
      dims: Array.from(tensor.dims, Number),
      data: Array.from(tensor.data, (value) => (numbers ? value : String(value))),
    };
  }
  fs.writeFileSync(job.output, JSON.stringify(outputs));
}

async function main() {
  const jobs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  for (const job of jobs) {
    await run(job);
  }
}

main().catch((error) => {
  console.error(String(error && error.stack || error));
  process.exit(1);
});

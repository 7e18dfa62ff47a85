// The plug-in sandbox and its WebAssembly engine live here.
namespace cv::wasm {}

#version 330 core
// Images: premultiplied texels, sampled only inside the part of the image a placement shows,
// so that filtering never reaches the pixels beside it.
uniform sampler2D atlas;
uniform vec4 sourceRect; // normalised: left, top, right, bottom texel centres
in vec2 texCoord;
in vec4 color;
out vec4 fragColor;
void main() {
  fragColor = texture(atlas, clamp(texCoord, sourceRect.xy, sourceRect.zw)) * color;
}
